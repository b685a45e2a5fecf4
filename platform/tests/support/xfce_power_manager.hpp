// SPDX-License-Identifier: GPL-3.0-or-later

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

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/bus/sd_bus.hpp"
#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/files.hpp"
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

  [[nodiscard]] pid_t pid() const { return process_.pid(); }
  // What it has said, for failure messages.
  [[nodiscard]] std::string log() const {
    return readFile(buses_.directory() + "/xfce4-power-manager.log");
  }

  // Asks it to suspend the computer, as a Suspend menu entry does through it
  // (org.freedesktop.PowerManagement.Suspend), and returns at once: while an application
  // inhibits it, it first asks the person on screen whether to go on, and answers the call only
  // after that. The call goes out on a connection of its own, which keeps it until the next
  // request or the power manager's end.
  void requestSuspend() {
    suspender_ = connectBus(buses_.sessionBusAddress());
    checkBus(sd_bus_call_method_async(suspender_.get(), nullptr, "org.freedesktop.PowerManagement",
                                      "/org/freedesktop/PowerManagement",
                                      "org.freedesktop.PowerManagement", "Suspend", nullptr,
                                      nullptr, ""),
             "asking xfce4-power-manager to suspend");
    checkBus(sd_bus_flush(suspender_.get()), "asking xfce4-power-manager to suspend");
  }

 private:
  PrivateBuses& buses_;
  Subprocess process_;
  sd::Bus suspender_;
};

// Xfce's power manager's own settings, where its settings dialog keeps them: xfconf's channel
// xfce4-power-manager, through xfconfd on the session bus at `address`. The power manager reads
// them as it starts and follows their changes. Throws std::runtime_error when xfconfd refuses.
class XfcePowerSettings {
 public:
  explicit XfcePowerSettings(const std::string& address) : bus_(connectBus(address)) {}

  // /xfce4-power-manager/`name`, of the type the power manager gives it.
  void set(const std::string& name, std::uint32_t value) { call(name, "u", &value); }
  void set(const std::string& name, std::int32_t value) { call(name, "i", &value); }
  void set(const std::string& name, bool value) {
    const int flag = value ? 1 : 0;
    call(name, "b", &flag);
  }
  // Back to the power manager's default.
  void reset(const std::string& name) {
    sd::BusError error;
    const std::string property = "/xfce4-power-manager/" + name;
    checkBus(sd_bus_call_method(bus_.get(), "org.xfce.Xfconf", "/org/xfce/Xfconf",
                                "org.xfce.Xfconf", "ResetProperty", &error, nullptr, "ssb",
                                "xfce4-power-manager", property.c_str(), 0),
             "xfconf: resetting " + property);
  }

 private:
  void call(const std::string& name, const char* type, const void* value) {
    const std::string property = "/xfce4-power-manager/" + name;
    sd_bus_message* raw = nullptr;
    checkBus(sd_bus_message_new_method_call(bus_.get(), &raw, "org.xfce.Xfconf", "/org/xfce/Xfconf",
                                            "org.xfce.Xfconf", "SetProperty"),
             "xfconf: setting " + property);
    const sd::Message call(raw);
    checkBus(sd_bus_message_append(raw, "ss", "xfce4-power-manager", property.c_str()),
             "xfconf: setting " + property);
    checkBus(sd_bus_message_open_container(raw, 'v', type), "xfconf: setting " + property);
    checkBus(sd_bus_message_append_basic(raw, type[0], value), "xfconf: setting " + property);
    checkBus(sd_bus_message_close_container(raw), "xfconf: setting " + property);
    sd::BusError error;
    checkBus(sd_bus_call(bus_.get(), raw, 0, &error, nullptr), "xfconf: setting " + property);
  }

  sd::Bus bus_;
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
