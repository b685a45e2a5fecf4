// SPDX-License-Identifier: GPL-3.0-or-later

// What following other processes' logind locks costs the started program, with the real logind on
// a private bus: what it spends while idle (wake-ups and CPU time over a window, nothing changing
// and no menu open), how long a lock taken or dropped by another process takes to reach the tray
// as NewIcon, and the CPU time of one refresh with 100 blockers (or as many as --blockers says)
// listed in an open menu.
//
// Usage: refresh_figures [--idle-seconds N] [--blockers N] [--program PATH] [--rules]
//   (the idle window, 60 s by default; the blockers of the refresh, 100 by default; another
//   build of the program to measure; --rules: with two automatic rules set, for media and for an
//   application, and nothing playing or running)

#include <fcntl.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/bench/figures.hpp"
#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/tray_host.hpp"

using namespace std::chrono_literals;
using tarnwick::testing::PrivateBuses;
using tarnwick::testing::Subprocess;
using tarnwick::testing::TrayHost;

namespace {

using namespace tarnwick::bench;

struct Switches {
  std::uint64_t voluntary = 0;
  std::uint64_t nonvoluntary = 0;
  int threads = 0;
};

// Context switches summed over the process's live threads.
Switches contextSwitches(pid_t pid) {
  Switches total;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    bool counted = false;
    for (std::string line; std::getline(status, line);) {
      std::istringstream fields(line);
      std::string name;
      std::uint64_t value = 0;
      if (!(fields >> name >> value)) continue;
      if (name == "voluntary_ctxt_switches:") {
        total.voluntary += value;
        counted = true;
      } else if (name == "nonvoluntary_ctxt_switches:") {
        total.nonvoluntary += value;
      }
    }
    if (counted) ++total.threads;  // a thread that ended meanwhile is not counted
  }
  return total;
}

// How many menu entries, at any depth, are labelled "<prefix>...".
int labelsStartingWith(const TrayHost::Node& node, const std::string& prefix) {
  int count = node.property("label").rfind(prefix, 0) == 0 ? 1 : 0;
  for (const auto& child : node.children) count += labelsStartingWith(child, prefix);
  return count;
}

int run(int idleSeconds, int blockerCount, const std::string& program, bool rules) {
  const std::uint64_t tick = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
  std::cout << std::fixed << std::setprecision(1);

  PrivateBuses buses;
  const std::string config = buses.directory() + "/config";
  std::filesystem::create_directories(config + "/tarnwick");  // prevention is off
  if (rules) {
    std::ofstream(config + "/tarnwick/tarnwick.conf")
        << "[Tarnwick]\nauto=media;app:org.example.Player.desktop\n";
  }

  TrayHost host(buses.sessionBusAddress());
  Subprocess tarnwick({program}, {{"XDG_CONFIG_HOME", config}, {"LANG", "C.UTF-8"}});
  if (!host.waitForItem()) {
    std::cerr << "the program did not show up in the tray: " << tarnwick.stderrText() << "\n";
    return 1;
  }
  const pid_t pid = tarnwick.pid();
  std::this_thread::sleep_for(1s);

  // 1. Idle: nothing changes and no menu is open; this process only sleeps.
  const Switches switchesBefore = contextSwitches(pid);
  const std::uint64_t idleBefore = cpuTicks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const std::uint64_t idleAfter = cpuTicks(pid);
  const Switches switchesAfter = contextSwitches(pid);
  const std::uint64_t voluntary = switchesAfter.voluntary - switchesBefore.voluntary;
  const std::uint64_t nonvoluntary = switchesAfter.nonvoluntary - switchesBefore.nonvoluntary;
  std::cout << "Idle, " << idleSeconds << " s window (nothing changing, no menu open)\n"
            << "  Threads:\t\t\t" << switchesBefore.threads << " at start, "
            << switchesAfter.threads << " at end\n"
            << "  Wake-ups (context switches):\t" << voluntary + nonvoluntary << " (" << voluntary
            << " voluntary, " << nonvoluntary << " nonvoluntary), "
            << static_cast<double>(voluntary + nonvoluntary) / idleSeconds << " per s\n"
            << "  CPU time:\t\t\t" << ticksToMs(idleAfter - idleBefore) << " ms (clock tick "
            << 1000 / tick << " ms)\n";

  // 1b. Other programs joining and leaving the session bus: none of it is the program's business.
  {
    constexpr int kStrangers = 200;
    const Switches before = contextSwitches(pid);
    const std::uint64_t cpuBefore = cpuTicks(pid);
    for (int i = 0; i < kStrangers; ++i) (void)connectBus(buses.sessionBusAddress());
    // What the bus daemon says of their going reaches subscribers within this.
    std::this_thread::sleep_for(1s);
    const Switches after = contextSwitches(pid);
    const std::uint64_t woken =
        after.voluntary + after.nonvoluntary - before.voluntary - before.nonvoluntary;
    std::cout << kStrangers << " other clients joining and leaving the session bus\n"
              << "  Wake-ups (context switches):\t" << woken << "\n"
              << "  CPU time:\t\t\t" << ticksToMs(cpuTicks(pid) - cpuBefore) << " ms\n";
  }

  const std::string icon = host.itemProperty("IconName");
  if (icon != "pill") {
    std::cerr << "the glyph is \"" << icon << "\" with nothing blocking, not \"pill\"\n";
    return 1;
  }

  // 2. Latency from another process's lock taken or dropped to NewIcon at the host.
  auto bus = connectBus(buses.systemBusAddress());
  constexpr int kTrials = 50;
  std::vector<double> latencies;
  Lock lock;
  for (int trial = 0; trial < kTrials; ++trial) {
    const bool take = trial % 2 == 0;
    const int icons = host.signalCount("NewIcon");
    const auto start = Clock::now();
    if (take) {
      lock = inhibit(bus.get(), "idle", "Latency");
    } else {
      lock.reset();
    }
    if (!host.waitForSignals("NewIcon", icons + 1)) {
      std::cerr << "no NewIcon after the lock was " << (take ? "taken" : "dropped") << " (trial "
                << trial << "): " << tarnwick.stderrText() << "\n";
      return 1;
    }
    latencies.push_back(ms(Clock::now() - start));
    const std::string expected = take ? "pills" : "pill";
    if (host.itemProperty("IconName") != expected) {
      std::cerr << "the glyph is not \"" << expected << "\" after trial " << trial << "\n";
      return 1;
    }
  }
  lock.reset();
  std::sort(latencies.begin(), latencies.end());
  const double median = (latencies[kTrials / 2 - 1] + latencies[kTrials / 2]) / 2;
  std::cout << "Lock taken or dropped by another process to NewIcon, " << kTrials
            << " trials (alternately taken and dropped)\n"
            << "  Median:\t\t\t" << median << " ms\n"
            << "  Worst:\t\t\t" << latencies.back() << " ms\n"
            << "  Best:\t\t\t\t" << latencies.front() << " ms\n"
            << "  The little (median - 500 ms):\t" << median - 500 << " ms\n";

  // 3. One refresh with the blockers listed in the open menu.
  constexpr int kCycles = 20;
  std::vector<Lock> blockers;
  for (int i = 0; i < blockerCount; ++i) {
    blockers.push_back(inhibit(bus.get(), "idle", "Blocker " + std::to_string(i)));
  }
  host.aboutToShow();
  auto shown = host.layout();
  const auto showDeadline = Clock::now() + 10s;
  // All of them: the burst of locks can be read halfway through.
  while (labelsStartingWith(shown, "Blocker ") < blockerCount) {
    const int layouts = host.signalCount("LayoutUpdated");
    if (Clock::now() > showDeadline || !host.waitForSignals("LayoutUpdated", layouts + 1)) {
      std::cerr << "the open menu never showed the blockers: " << tarnwick.stderrText() << "\n";
      return 1;
    }
    shown = host.layout();
  }
  // Let any refresh still due from the burst of locks pass before counting.
  std::this_thread::sleep_for(1s);
  (void)host.signalCount("LayoutUpdated");

  const std::uint64_t refreshBefore = cpuTicks(pid);
  const auto wallStart = Clock::now();
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    for (const bool take : {true, false}) {
      const int layouts = host.signalCount("LayoutUpdated");
      if (take) {
        lock = inhibit(bus.get(), "idle", "Extra");
      } else {
        lock.reset();
      }
      if (!host.waitForSignals("LayoutUpdated", layouts + 1)) {
        std::cerr << "no LayoutUpdated after the extra lock was " << (take ? "taken" : "dropped")
                  << ": " << tarnwick.stderrText() << "\n";
        return 1;
      }
    }
  }
  const auto wall = Clock::now() - wallStart;
  const std::uint64_t refreshAfter = cpuTicks(pid);
  const double cpu = ticksToMs(refreshAfter - refreshBefore);
  std::cout << "One refresh with " << blockerCount << " blockers and the menu open, " << 2 * kCycles
            << " refreshes (an extra lock taken and dropped " << kCycles << " times)\n"
            << "  Blockers shown in the menu:\t" << labelsStartingWith(shown, "Blocker ") << "\n"
            << "  CPU time, all refreshes:\t" << cpu << " ms (counted in clock ticks of "
            << 1000 / tick << " ms)\n"
            << "  CPU time per refresh:\t\t" << std::setprecision(2) << cpu / (2 * kCycles)
            << " ms\n"
            << std::setprecision(1) << "  Wall time per refresh:\t" << ms(wall) / (2 * kCycles)
            << " ms (lock change to LayoutUpdated)\n"
            << "  Wall time per cycle:\t\t" << ms(wall) / kCycles << " ms (take and drop)\n";

  lock.reset();
  blockers.clear();
  tarnwick.signal(SIGTERM);
  return tarnwick.waitExit(10s) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int idleSeconds = 60;
  int blockerCount = 100;
  std::string program = TARNWICK_BINARY;
  bool rules = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rules") {
      rules = true;
      continue;
    }
    if (arg == "--program" && i + 1 < argc) {
      program = argv[++i];
      continue;
    }
    int* value = arg == "--idle-seconds" ? &idleSeconds
                 : arg == "--blockers"   ? &blockerCount
                                         : nullptr;
    if (value != nullptr && i + 1 < argc) {
      try {
        *value = std::stoi(argv[++i]);
      } catch (const std::exception&) {
        *value = 0;
      }
      if (*value > 0) continue;
    }
    std::cerr
        << "usage: " << argv[0]
        << " [--idle-seconds N] [--blockers N] [--program PATH] [--rules]   (N > 0; 60 and 100 by "
           "default)\n";
    return 2;
  }
  if (auto reason = PrivateBuses::unavailableReason()) {
    std::cerr << "skipped: " << *reason << "\n";
    return 0;
  }
  try {
    return run(idleSeconds, blockerCount, program, rules);
  } catch (const std::exception& e) {
    std::cerr << "failed: " << e.what() << "\n";
    return 1;
  }
}
