// SPDX-License-Identifier: GPL-3.0-or-later

// How long the started program takes to show up in a tray, and its memory, threads and
// descriptors once it is idle holding its lock, with the real logind on a private bus.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/tray_host.hpp"

using namespace std::chrono_literals;
using tarnwick::testing::Inhibitor;
using tarnwick::testing::PrivateBuses;
using tarnwick::testing::Subprocess;

namespace {

// Starts the program with prevention already enabled in its settings, times its registration with
// a tray host, waits for its lock and then prints figures read from /proc. The order matters: the
// tray host exists before the program is launched, and the figures are read while the process is
// still alive and holding the lock. SIGTERM comes last, and a clean exit is part of the result,
// since any other exit status makes the benchmark return 1.
void printStatus(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // rfind with position 0 matches only at the start of the line, so it works as a prefix test.
    for (const char* field : {"VmRSS:", "VmHWM:", "RssAnon:", "RssFile:", "Threads:"}) {
      if (line.rfind(field, 0) == 0) std::cout << line << "\n";
    }
  }
  // If this file cannot be opened the loop reads nothing, and the two lines are simply left out.
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("Pss:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0) {
      std::cout << line << "\n";
    }
  }
  // Each entry in the fd directory is one open descriptor of the process, so counting entries is
  // enough.
  std::size_t fds = 0;
  for ([[maybe_unused]] const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++fds;
  }
  std::cout << "Descriptors:\t" << fds << "\n";
}

}  // namespace

int main() {
  if (auto reason = PrivateBuses::unavailableReason()) {
    std::cerr << "skipped: " << *reason << "\n";
    return 0;
  }
  PrivateBuses buses;
  const std::string config = buses.directory() + "/config";
  std::filesystem::create_directories(config + "/tarnwick");
  std::ofstream(config + "/tarnwick/tarnwick.conf")
      << "[Tarnwick]\nenabled=true\nmode=Prevent Display Sleep\n";

  tarnwick::testing::TrayHost host(buses.sessionBusAddress());
  // Started just before the launch, so process creation counts towards the registration time.
  const auto start = std::chrono::steady_clock::now();
  Subprocess tarnwick({TARNWICK_BINARY}, {{"XDG_CONFIG_HOME", config}, {"LANG", "C.UTF-8"}});
  if (!host.waitForItem()) {
    std::cerr << "the program did not show up in the tray: " << tarnwick.stderrText() << "\n";
    return 1;
  }
  std::cout
      << "Registered after:\t"
      << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()
      << " ms\n";
  const auto pid = static_cast<std::uint32_t>(tarnwick.pid());
  if (!buses.waitForInhibitors([pid](const std::vector<Inhibitor>& list) {
        // Looks at the first entry only: the lock has to be the program's own and at the head of
        // the list.
        return !list.empty() && list[0].pid == pid;
      })) {
    std::cerr << "the program took no lock: " << tarnwick.stderrText() << "\n";
    return 1;
  }
  printStatus(tarnwick.pid());
  tarnwick.signal(SIGTERM);
  return tarnwick.waitExit(10s) == 0 ? 0 : 1;
}
