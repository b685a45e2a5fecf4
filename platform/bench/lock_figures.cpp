// SPDX-License-Identifier: GPL-3.0-or-later

// What keeping the lock honest costs and gives, with the real logind on a private bus:
// - how long the item takes to answer the tray while logind does not answer (stopped), during
//   two clicks and a change of mode;
// - how long after logind comes back without its state (a new owner that knows no locks) the
//   program holds its lock again;
// - the CPU time of one refresh with 1,000 locks held by one process, and by 1,000 processes.
//
// Usage: lock_figures [--program PATH]   (the program to measure; the one built beside this)

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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
using tarnwick::testing::Inhibitor;
using tarnwick::testing::PrivateBuses;
using tarnwick::testing::Subprocess;
using tarnwick::testing::TrayHost;

namespace {

using namespace tarnwick::bench;

// Children that each take one lock and hold it until their pipe closes.
class LockHolders {
 public:
  explicit LockHolders(int count) {
    int hold[2];
    if (pipe2(hold, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    for (int i = 0; i < count; ++i) {
      int ready[2];
      if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      const pid_t pid = fork();
      if (pid == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        sd_bus* bus = nullptr;
        if (sd_bus_open_system(&bus) < 0) _exit(1);
        sd_bus_message* reply = nullptr;
        const std::string who = "Holder " + std::to_string(i);
        if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "Inhibit", nullptr, &reply, "ssss",
                               "idle", who.c_str(), "benchmarking", "block") < 0) {
          _exit(2);
        }
        (void)!::write(ready[1], "r", 1);
        char c = 0;
        (void)!::read(hold[0], &c, 1);
        _exit(0);
      }
      ::close(ready[1]);
      char c = 0;
      const bool ok = ::read(ready[0], &c, 1) == 1;
      ::close(ready[0]);
      pids_.push_back(pid);
      if (!ok) throw std::runtime_error("a lock holder could not take its lock");
    }
    ::close(hold[0]);
    hold_ = hold[1];
  }
  ~LockHolders() {
    ::close(hold_);
    for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  LockHolders(const LockHolders&) = delete;
  LockHolders& operator=(const LockHolders&) = delete;

 private:
  std::vector<pid_t> pids_;
  int hold_ = -1;
};

struct Program {
  PrivateBuses buses;
  std::string config = buses.directory() + "/config";
  TrayHost host{buses.sessionBusAddress()};
  std::unique_ptr<Subprocess> process;

  explicit Program(const std::string& path) {
    std::filesystem::create_directories(config);
    process = std::make_unique<Subprocess>(
        std::vector<std::string>{path},
        Subprocess::Env{{"XDG_CONFIG_HOME", config}, {"LANG", "C.UTF-8"}});
    if (!host.waitForItem()) throw std::runtime_error("the program did not show up in the tray");
  }
  bool holdsOne(const std::string& what) {
    const auto pid = static_cast<std::uint32_t>(process->pid());
    return buses.waitForInhibitors([&](const std::vector<Inhibitor>& list) {
      return std::count_if(list.begin(), list.end(),
                           [&](const Inhibitor& i) { return i.pid == pid && i.what == what; }) == 1;
    });
  }
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// 1. Property reads while logind is stopped, during two clicks and a change of mode.
void whileLogindIsStopped(const std::string& path) {
  Program p(path);
  const pid_t logind = p.buses.logindPid();
  std::vector<double> reads;
  int unanswered = 0;
  const auto read = [&] {
    const auto start = Clock::now();
    try {
      (void)p.host.itemProperty("IconName");
    } catch (const std::exception&) {
      ++unanswered;  // the host's call gave up
    }
    reads.push_back(ms(Clock::now() - start));
  };
  const auto readFor = [&](Clock::duration span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) read();
  };
  if (kill(logind, SIGSTOP) != 0) throw std::runtime_error("SIGSTOP");
  const auto start = Clock::now();
  // Each step the tray takes may itself go unanswered; the reads say how long.
  const auto step = [&](const std::function<void()>& action) {
    try {
      action();
    } catch (const std::exception&) {
      ++unanswered;
    }
  };
  step([&] { p.host.activate(); });
  readFor(300ms);
  step([&] {
    p.host.aboutToShow();
    const auto menu = p.host.layout();
    const auto* display = tarnwick::testing::findLabel(menu, "Prevent Display Sleep");
    if (display != nullptr) p.host.click(display->id);
  });
  readFor(300ms);
  step([&] { p.host.activate(); });
  readFor(3s);  // past the first call's timeout
  const auto stopped = Clock::now() - start;
  kill(logind, SIGCONT);
  std::cout << "Property reads while logind is stopped (" << std::setprecision(1) << ms(stopped)
            << " ms: two clicks and a change of mode)\n"
            << "  Reads:\t\t" << reads.size() << "\n"
            << std::setprecision(2) << "  Median:\t" << median(reads) << " ms\n"
            << "  Longest:\t" << *std::max_element(reads.begin(), reads.end()) << " ms\n"
            << "  Unanswered:\t" << unanswered << " (calls of the tray that gave up)\n";
  p.process->signal(SIGTERM);
  (void)p.process->waitExit(10s);
}

// 2. From a logind that came back without its state to the lock held again.
void afterLogindLostTheLock(const std::string& path) {
  Program p(path);
  p.host.activate();
  if (!p.holdsOne("sleep")) throw std::runtime_error("the program holds no lock");
  constexpr int kTrials = 5;
  std::vector<double> times;
  int held = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    p.buses.restartLogind();  // returns once the new one owns the name
    const auto start = Clock::now();
    if (p.holdsOne("sleep")) {
      times.push_back(ms(Clock::now() - start));
      ++held;
    }
    // The refresh that follows the new lock confirms it; a restart before that would find the
    // program still backing off from the last one.
    std::this_thread::sleep_for(1500ms);
  }
  std::cout << "logind restarted without its state, " << kTrials << " times\n"
            << "  Lock held again:\t" << held << " of " << kTrials << "\n";
  if (!times.empty()) {
    std::cout << std::setprecision(1) << "  Median:\t\t" << median(times) << " ms after the "
              << "new logind owned its name\n"
              << "  Longest:\t\t" << *std::max_element(times.begin(), times.end()) << " ms\n";
  }
  p.process->signal(SIGTERM);
  (void)p.process->waitExit(10s);
}

// 3. CPU time of one refresh with 1,000 locks listed in the open menu, from one process or from
// 1,000.
void refreshWithManyLocks(const std::string& path, bool oneProcess) {
  constexpr int kLocks = 1000;
  constexpr int kCycles = 10;
  Program p(path);
  auto bus = connectBus(p.buses.systemBusAddress());
  std::vector<Lock> own;
  std::unique_ptr<LockHolders> holders;
  if (oneProcess) {
    for (int i = 0; i < kLocks; ++i)
      own.push_back(inhibit(bus.get(), "idle", "Lock " + std::to_string(i)));
  } else {
    holders = std::make_unique<LockHolders>(kLocks);
  }
  // The menu is open, as when the figures matter most; the refresh of the burst passes first.
  p.host.aboutToShow();
  (void)p.host.layout();
  std::this_thread::sleep_for(1500ms);
  const pid_t pid = p.process->pid();
  const std::uint64_t before = cpuTicks(pid);
  const auto wallStart = Clock::now();
  Lock extra;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    for (const bool take : {true, false}) {
      if (take) {
        extra = inhibit(bus.get(), "sleep", "Extra");
      } else {
        extra.reset();
      }
      // A refresh follows each change half a second later; wait for it to have run.
      std::this_thread::sleep_for(800ms);
    }
  }
  const auto wall = Clock::now() - wallStart;
  const double cpu = ticksToMs(cpuTicks(pid) - before);
  std::cout << "Refresh with " << kLocks << " locks held by "
            << (oneProcess ? "one process" : "1,000 processes") << ", " << 2 * kCycles
            << " refreshes\n"
            << std::setprecision(2) << "  CPU time per refresh:\t" << cpu / (2 * kCycles)
            << " ms (clock ticks of " << 1000 / sysconf(_SC_CLK_TCK) << " ms, over "
            << std::setprecision(0) << ms(wall) << " ms)\n";
  p.process->signal(SIGTERM);
  (void)p.process->waitExit(10s);
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = TARNWICK_BINARY;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--program" && i + 1 < argc) {
      program = argv[++i];
      continue;
    }
    std::cerr << "usage: " << argv[0] << " [--program PATH]\n";
    return 2;
  }
  if (auto reason = PrivateBuses::unavailableReason()) {
    std::cerr << "skipped: " << *reason << "\n";
    return 0;
  }
  std::cout << std::fixed;
  try {
    whileLogindIsStopped(program);
    afterLogindLostTheLock(program);
    refreshWithManyLocks(program, true);
    refreshWithManyLocks(program, false);
  } catch (const std::exception& e) {
    std::cerr << "failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
