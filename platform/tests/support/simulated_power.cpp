// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/tests/support/simulated_power.hpp"

#include <glob.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/files.hpp"
#include "platform/tests/support/upower.hpp"

namespace tarnwick::testing {
namespace {

// Drives two child processes: a testbed program that keeps the simulated supply, and upowerd,
// which reads it. The testbed is spoken to over its pipes, one command line written and one line
// awaited, so a change has been made by the time the method that asked for it returns. The folder
// named in the testbed's first line becomes root_, which startUPower() hands to upowerd. upowerd
// can be stopped and started again while the testbed and its supply stay.
constexpr const char* kPreloadPattern = "/usr/lib/*/libumockdev-preload.so.0";
constexpr auto kAnswer = std::chrono::seconds(10);

// The library is no program: it need not be executable, as firstInstalled() asks.
std::optional<std::string> preloadLibrary() {
  glob_t found{};
  std::optional<std::string> library;
  // With several matches the first in glob's sorted order is taken. The path is copied into a
  // string before globfree() releases the array, and the zeroed `found` lets globfree() run after
  // a failed glob too.
  if (::glob(kPreloadPattern, 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
    library = found.gl_pathv[0];
  }
  ::globfree(&found);
  return library;
}

}  // namespace

std::optional<std::string> SimulatedPowerSupply::unavailableReason() {
  if (auto reason = PrivateBuses::unavailableReason()) return reason;
  if (!firstInstalled({kUpowerDaemon})) return "upowerd is not installed (Debian: upower)";
  if (!preloadLibrary()) {
    return std::string("umockdev's library is not installed (Debian: umockdev; looked for ") +
           kPreloadPattern + ")";
  }
  return std::nullopt;
}

namespace {

// The testbed's environment: umockdev's library preloaded. In a sanitizer's build the sanitizer's
// runtime then is not the first library loaded, which it takes for a mistake unless told not to.
Subprocess::Env testbedEnvironment() {
  // Options already given are kept and this one is appended after a colon: "detect_leaks=0"
  // becomes "detect_leaks=0:verify_asan_link_order=0". Unset and empty both yield the new option
  // alone.
  const char* given = std::getenv("ASAN_OPTIONS");  // NOLINT(concurrency-mt-unsafe)
  std::string asan = given != nullptr && *given != '\0' ? std::string(given) + ":" : "";
  asan += "verify_asan_link_order=0";
  return {{"LD_PRELOAD", *preloadLibrary()}, {"ASAN_OPTIONS", asan}};
}

}  // namespace

SimulatedPowerSupply::SimulatedPowerSupply(const std::string& testbedProgram)
    : testbed_({testbedProgram}, testbedEnvironment()) {
  std::string line;
  const std::string said = "testbed ";
  // The first line must begin with "testbed "; what follows is the folder, so "testbed /tmp/a"
  // leaves "/tmp/a" in root_.
  if (!testbed_.waitForStdoutLine(line, kAnswer) || line.rfind(said, 0) != 0) {
    throw std::runtime_error("the power supply's testbed did not start: " + line + "\n" +
                             testbed_.stderrText());
  }
  root_ = line.substr(said.size());
}

SimulatedPowerSupply::~SimulatedPowerSupply() {
  // upowerd goes first, while the testbed whose folder it reads is still there.
  upower_.reset();
  testbed_.closeStdin();
  testbed_.waitExit(kAnswer);
}

void SimulatedPowerSupply::tell(const std::string& command) {
  std::string line;
  // Anything but exactly "done" within kAnswer counts as failure. Waiting for it also keeps
  // answers paired with commands, since a line left unread would be taken for the next command's.
  if (!testbed_.writeStdin(command + "\n") || !testbed_.waitForStdoutLine(line, kAnswer) ||
      line != "done") {
    throw std::runtime_error("the power supply's testbed did not do \"" + command +
                             "\": " + testbed_.stderrText());
  }
}

void SimulatedPowerSupply::setMains(bool online) { tell(online ? "mains 1" : "mains 0"); }

void SimulatedPowerSupply::setBattery(const SimulatedBattery& battery) {
  // The default battery, discharging at 80 percent, is sent as "battery 0 80".
  tell("battery " + std::string(battery.charging ? "1 " : "0 ") + std::to_string(battery.percent));
}

void SimulatedPowerSupply::removeBattery() { tell("remove"); }

void SimulatedPowerSupply::startUPower(PrivateBuses& buses) {
  log_ = buses.directory() + "/upowerd.log";
  upower_.reset();
  upower_.emplace(upowerOnTestbedCommand(*preloadLibrary()),
                  Subprocess::Env{{"DBUS_SYSTEM_BUS_ADDRESS", buses.systemBusAddress()},
                                  {"UMOCKDEV_DIR", root_},
                                  // libudev checks that a device's folder lies under /sys, which
                                  // the testbed's does not.
                                  {"SYSTEMD_DEVICE_VERIFY_SYSFS", "0"}},
                  SubprocessOptions{log_, {}});
  if (!waitForName(buses.systemBusAddress(), "org.freedesktop.UPower", kAnswer,
                   upower_->exitFd())) {
    throw std::runtime_error("upowerd did not start:\n" + readFile(log_));
  }
}

void SimulatedPowerSupply::stopUPower() {
  // Does nothing when upowerd was never started or is already stopped.
  if (upower_) upower_->terminate(std::chrono::seconds(5));
  upower_.reset();
}

}  // namespace tarnwick::testing
