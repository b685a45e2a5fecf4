// SPDX-License-Identifier: GPL-3.0-or-later

// Real system services from Debian on a private system bus, for desktop programs that need them
// beside logind. Each answers for the bus it is on, logs to a file in the buses' folder, and
// changes nothing on the machine.
//  - polkitd, which programs ask whether the user may do a thing before they do it (Xfce's power
//    manager 4.18 asks whether the user may suspend, and offers no Suspend if polkit does not
//    answer). It always authorizes root, the user the tests run as, so it adds no question of
//    its own. It reads the machine's policy files.
//  - upowerd, which tells power managers whether the computer runs on its battery (here: no
//    battery, so on AC), as it does in every desktop session.
// And the tests' own stand-in for the service manager (platform/tests/stand_ins/sleep_units.cpp),
// without which logind says the machine cannot suspend.
//
// Header-only, for the suites that need them.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/files.hpp"
#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/subprocess.hpp"
#include "platform/tests/support/upower.hpp"

namespace tarnwick::testing {

class PolkitAuthority {
 public:
  static std::optional<std::string> program() {
    return firstInstalled({"/usr/lib/polkit-1/polkitd", "/usr/libexec/polkitd"});
  }
  static std::optional<std::string> unavailableReason() {
    if (!program()) return "polkitd is not installed (Debian: polkitd)";
    return std::nullopt;
  }

  // Starts it on the system bus of `buses`, its log in the buses' folder, and returns once it
  // owns org.freedesktop.PolicyKit1. Throws std::runtime_error with its log if it does not.
  explicit PolkitAuthority(PrivateBuses& buses)
      : log_(buses.directory() + "/polkitd.log"),
        reachable_(letItsUserReachTheBus(buses)),
        process_({*program()}, {{"DBUS_SYSTEM_BUS_ADDRESS", buses.systemBusAddress()}},
                 SubprocessOptions{log_, {}}) {
    if (!waitForName(buses.systemBusAddress(), "org.freedesktop.PolicyKit1",
                     std::chrono::seconds(10), process_.exitFd())) {
      const auto status = process_.waitExit(std::chrono::milliseconds::zero());
      throw std::runtime_error("polkitd did not start (" +
                               (status ? "exit status " + std::to_string(*status) : "running") +
                               "):\n" + readFile(log_) + process_.stdoutText());
    }
  }

 private:
  // polkitd leaves root for a user of its own, polkitd, as it starts: that user must reach the
  // bus's socket, which lies in a folder of the test's own that only root may enter. The folder
  // is opened to others for passing through, not for reading.
  static bool letItsUserReachTheBus(PrivateBuses& buses) {
    const std::string prefix = "unix:path=";
    const std::string& address = buses.systemBusAddress();
    if (address.rfind(prefix, 0) != 0) return false;
    const auto folder = std::filesystem::path(address.substr(prefix.size())).parent_path();
    std::filesystem::permissions(folder, std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    return true;
  }

  std::string log_;
  bool reachable_;
  Subprocess process_;
};

class UPowerDaemon {
 public:
  static std::optional<std::string> unavailableReason() {
    if (!firstInstalled({kUpowerDaemon})) return "upowerd is not installed (Debian: upower)";
    return std::nullopt;
  }

  // Starts it on the system bus of `buses`, its log in the buses' folder, and returns once it
  // owns org.freedesktop.UPower. Throws std::runtime_error with its log if it does not.
  explicit UPowerDaemon(PrivateBuses& buses)
      : log_(buses.directory() + "/upowerd.log"),
        process_(upowerCommand(), {{"DBUS_SYSTEM_BUS_ADDRESS", buses.systemBusAddress()}},
                 SubprocessOptions{log_, {}}) {
    if (!waitForName(buses.systemBusAddress(), "org.freedesktop.UPower", std::chrono::seconds(10),
                     process_.exitFd())) {
      throw std::runtime_error("upowerd did not start:\n" + readFile(log_));
    }
  }

 private:
  std::string log_;
  Subprocess process_;
};

// The service manager's stand-in: logind answers CanSuspend with "yes" once it is on the bus, and
// a suspend it lets through as done. Xfce's power manager 4.20 asks CanSuspend before each
// suspend, its own or on idle, and asks for none after any other answer.
class SleepUnitsStandIn {
 public:
  // Starts `program` on the system bus of `buses`, its log in the buses' folder, and returns once
  // it owns org.freedesktop.systemd1. Throws std::runtime_error with its log if it does not.
  SleepUnitsStandIn(PrivateBuses& buses, const std::string& program)
      : log_(buses.directory() + "/sleep-units.log"),
        process_({program}, {{"DBUS_SYSTEM_BUS_ADDRESS", buses.systemBusAddress()}},
                 SubprocessOptions{log_, {}}) {
    if (!waitForName(buses.systemBusAddress(), "org.freedesktop.systemd1", std::chrono::seconds(10),
                     process_.exitFd())) {
      throw std::runtime_error("the service manager's stand-in did not start:\n" + readFile(log_) +
                               process_.stdoutText());
    }
  }

 private:
  std::string log_;
  Subprocess process_;
};

}  // namespace tarnwick::testing
