// Xfce's power manager, the real xfce4-power-manager from Debian, on a screen of the test's and
// the private session bus, for the tests of the program in Xfce; and another program's inhibition
// taken through it.
//
// xfce4-power-manager 4.18 aborts now and then ("double free or corruption") when an inhibition
// comes or goes on a screen without DPMS, and Xvfb has none: its DPMS code then reads settings it
// never loaded. It does so more often while xfconfd runs. Any client's inhibition sets it off, so
// what the power manager lists after such an abort says nothing of the program: the tests start a
// fresh one where they can, and tell its abort apart from the program's fault.
//
// Header-only, for the Xfce suite and the stand-ins' tests alike.
#pragma once

#include <systemd/sd-bus.h>

#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/bus/sd_bus.hpp"
#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/subprocess.hpp"

namespace tarnwick::testing {

class XfcePowerManager {
 public:
  static std::optional<std::string> unavailableReason() {
    if (!findExecutable("xfce4-power-manager")) return "xfce4-power-manager is not installed";
    return std::nullopt;
  }

  // Starts it on `display` (":N") and the session bus of `buses`, its log in the buses' folder.
  XfcePowerManager(PrivateBuses& buses, const std::string& display)
      : buses_(buses),
        process_({"xfce4-power-manager", "--no-daemon"},
                 {{"DISPLAY", display}, {"NO_AT_BRIDGE", "1"}},
                 SubprocessOptions{buses.directory() + "/xfce4-power-manager.log", {}}) {}

  // True once this power manager (not one before it that is still leaving the bus) owns
  // org.freedesktop.PowerManagement.
  bool waitForItsName() {
    return !buses_.waitForSessionNameOf(process_.pid(), "org.freedesktop.PowerManagement").empty();
  }

  // True once it has aborted on its own, as above.
  bool aborted() {
    const auto exited = process_.waitExit(std::chrono::milliseconds::zero());
    return exited && *exited == 128 + SIGABRT;
  }

 private:
  PrivateBuses& buses_;
  Subprocess process_;
};

// Another program's inhibition through org.freedesktop.PowerManagement.Inhibit, as a film player
// takes one from Xfce's power manager: on a connection of its own to the bus at `address`, held
// until it leaves the bus.
class PowerManagementInhibition {
 public:
  PowerManagementInhibition(const std::string& address, const std::string& application,
                            const std::string& reason)
      : bus_(connectBus(address)) {
    sd::BusError error;
    sd_bus_message* raw = nullptr;
    const int r = sd_bus_call_method(bus_.get(), "org.freedesktop.PowerManagement",
                                     "/org/freedesktop/PowerManagement/Inhibit",
                                     "org.freedesktop.PowerManagement.Inhibit", "Inhibit", &error,
                                     &raw, "ss", application.c_str(), reason.c_str());
    const sd::Message reply(raw);
    if (r < 0) refusal_ = error.message != nullptr ? error.message : std::strerror(-r);
  }

  // Whether the power manager took it; why not, when it did not.
  [[nodiscard]] bool held() const { return bus_ && refusal_.empty(); }
  [[nodiscard]] const std::string& refusal() const { return refusal_; }
  // Leaves the bus, which ends the inhibition.
  void leave() { bus_.reset(); }

 private:
  sd::Bus bus_;
  std::string refusal_;
};

}  // namespace tarnwick::testing
