// SPDX-License-Identifier: GPL-3.0-or-later

// How soon an automatic rule turns prevention on: from a media player's start (the real mpv with
// its MPRIS plugin), and from a command's start under tarnwick --run, to logind listing the
// program's lock; the real logind on a private bus, the program in a tray host of our own.
//
// Usage: rule_figures [--runs N]   (10 by default)

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/tests/support/mpv.hpp"
#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/subprocess.hpp"
#include "platform/tests/support/tray_host.hpp"

using namespace std::chrono_literals;
using tarnwick::testing::Inhibitor;
using tarnwick::testing::Mpv;
using tarnwick::testing::PrivateBuses;
using tarnwick::testing::Subprocess;
using tarnwick::testing::TrayHost;
using Clock = std::chrono::steady_clock;

namespace {

// Each round times one mpv launch and one command launch against a single long-running tarnwick
// process, both judged by whether that process's pid appears in the inhibitor list. A round has
// four waits in strict order: lock held, lock gone, lock held, lock gone. The waits for release
// matter as much as the timed ones, because a lock left over from one launch would end the next
// measurement at once. The samples go into two vectors that are summarised after the last round; a
// wait that fails ends the run with exit code 1 and no figures.
bool heldBy(PrivateBuses& buses, std::uint32_t pid, bool held) {
  return buses.waitForInhibitors(
      [pid, held](const std::vector<Inhibitor>& list) {
        return std::any_of(list.begin(), list.end(),
                           [pid](const Inhibitor& lock) { return lock.pid == pid; }) == held;
      },
      10s);
}

// Takes its own copy because it sorts. The vector must not be empty, which main ensures by doing
// at least one run. With an even count the median is the upper of the two middle values: for 10
// runs it is ms[5], the sixth smallest.
void print(const std::string& what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::cout << what << " (" << ms.size() << " runs): median " << ms[ms.size() / 2] << " ms, min "
            << ms.front() << " ms, max " << ms.back() << " ms\n";
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  // Text that is not a number gives 0 from atoi, and so one run; any other arguments leave the
  // default of 10.
  if (argc == 3 && std::string(argv[1]) == "--runs") runs = std::max(1, std::atoi(argv[2]));
  if (auto reason = PrivateBuses::unavailableReason()) {
    std::cerr << "skipped: " << *reason << "\n";
    return 0;
  }
  if (auto missing = tarnwick::testing::mpvMissing()) {
    std::cerr << "skipped: " << *missing << "\n";
    return 0;
  }
  std::cout << std::fixed << std::setprecision(1);
  PrivateBuses buses;
  const std::string config = buses.directory() + "/config";
  std::filesystem::create_directories(config + "/tarnwick");
  // The temporary stream is closed at the end of this statement, so the settings are on disk
  // before the program starts and reads them.
  std::ofstream(config + "/tarnwick/tarnwick.conf") << "[Tarnwick]\nauto=media\n";
  TrayHost host(buses.sessionBusAddress());
  const Subprocess::Env env{{"XDG_CONFIG_HOME", config}, {"LANG", "C.UTF-8"}};
  Subprocess tarnwick({TARNWICK_BINARY}, env);
  if (!host.waitForItem()) {
    std::cerr << "the program did not show up in the tray: " << tarnwick.stderrText() << "\n";
    return 1;
  }
  const auto pid = static_cast<std::uint32_t>(tarnwick.pid());

  std::vector<double> player;
  std::vector<double> command;
  for (int i = 0; i < runs; ++i) {
    {
      // Taken before mpv is launched, so the figure includes the player's own start-up.
      const auto start = Clock::now();
      Mpv mpv(buses.directory(), i);
      if (!heldBy(buses, pid, true)) {
        std::cerr << "no lock while mpv played\n";
        return 1;
      }
      player.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      mpv.kill();
    }
    if (!heldBy(buses, pid, false)) return 1;
    const auto start = Clock::now();
    // A second process of the same binary; the pid waited for below is still that of the first
    // one, in the tray.
    Subprocess run({TARNWICK_BINARY, "--run", "sleep", "1000"}, env);
    if (!heldBy(buses, pid, true)) {
      std::cerr << "no lock while the command ran\n";
      return 1;
    }
    command.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    run.signalGroup(SIGINT);
    (void)run.waitExit(10s);
    if (!heldBy(buses, pid, false)) return 1;
  }
  print("mpv started to the program's lock", player);
  print("tarnwick --run started to the program's lock", command);
  return 0;
}
