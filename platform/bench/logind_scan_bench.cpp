// SPDX-License-Identifier: GPL-3.0-or-later

// A full blocker scan against the real logind holding 1,000 inhibitors (or as many as
// --inhibitors=N says), beside the bare ListInhibitors round trip on the same bus: their ratio is
// what our processing adds.
//
// Usage: logind_scan_bench [--inhibitors=N] [Google Benchmark's options]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "engine/power_assertion_manager.hpp"
#include "platform/applications/icu_collator.hpp"
#include "platform/bus/sd_bus.hpp"
#include "platform/bus/system_bus.hpp"
#include "platform/locks/logind.hpp"
#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/private_buses.hpp"
#include "platform/tray/placeholders.hpp"

namespace tarnwick {
namespace {

int inhibitorCount = 1000;

// A child process that takes the inhibitors, then holds them until its pipe closes.
class InhibitorHolder {
 public:
  InhibitorHolder() {
    int ready[2], hold[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(hold[1]);
      sd_bus* bus = nullptr;
      if (sd_bus_open_system(&bus) < 0) _exit(1);
      std::vector<sd_bus_message*> replies;  // each holds its lock's descriptor
      for (int i = 0; i < inhibitorCount; ++i) {
        const std::string who = "Application " + std::to_string(i);
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "Inhibit", nullptr, &reply, "ssss",
                               i % 2 ? "idle" : "sleep", who.c_str(), "benchmark", "block") < 0) {
          _exit(2);
        }
        replies.push_back(reply);
      }
      (void)!write(ready[1], "r", 1);
      char c;
      (void)!read(hold[0], &c, 1);
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    char c;
    if (read(ready[0], &c, 1) != 1) std::abort();
    close(ready[0]);
  }
  ~InhibitorHolder() {
    close(hold_);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
};

struct Setup {
  testing::PrivateBuses buses;
  InhibitorHolder holder;
  SystemBus bus{nullptr};
  LogindAssertionTable table{bus};
  IcuCollator collator{"en_US.UTF-8"};
  NoRunningApplications applications;
};

std::optional<Setup>& setup() {
  static std::optional<Setup> s;
  return s;
}

void BM_BareListInhibitors(benchmark::State& state) {
  sd_bus* bus = *setup()->bus.get();
  for (auto _ : state) {
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "ListInhibitors", nullptr, &reply,
                           "") < 0) {
      state.SkipWithError("ListInhibitors failed");
    }
    sd_bus_message_unref(reply);
  }
}

// What a reading started by `start` answers, with the benchmark's connection served meanwhile.
template <class T, class Start>
std::optional<Result<T>> answerOf(Start start) {
  std::optional<Result<T>> answer;
  start([&](Result<T> result) { answer.emplace(std::move(result)); });
  (void)testing::serveUntil(*setup()->bus.get(), [&] { return answer.has_value(); });
  return answer;
}

void BM_FullScan(benchmark::State& state) {
  Setup& s = *setup();
  for (auto _ : state) {
    auto read =
        answerOf<std::vector<Inhibition>>([&](AssertionTable::Read done) { s.table.read(done); });
    if (!read || !*read) {
      state.SkipWithError("ListInhibitors failed");
      break;
    }
    auto blockers = PowerAssertionManager::externalBlockers(
        **read, static_cast<std::int32_t>(getpid()), s.applications, s.collator);
    if (blockers.size() != static_cast<std::size_t>(inhibitorCount))
      state.SkipWithError("unexpected blocker count");
    benchmark::DoNotOptimize(blockers);
  }
}

// Where the difference goes: the reply, then also read into inhibitions.
void BM_ReadReply(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(answerOf<sd::Message>(
        [](const sd::Replied& done) { setup()->table.listInhibitors(done); }));
  }
}
void BM_ReadInhibitions(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(answerOf<std::vector<Inhibition>>(
        [](AssertionTable::Read done) { setup()->table.read(done); }));
  }
}

// Twice each, interleaved, so that a drift of the machine shows.
BENCHMARK(BM_BareListInhibitors)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullScan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareListInhibitors)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullScan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadReply)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadInhibitions)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  // Our own option goes before Google Benchmark sees the rest.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    constexpr std::string_view kOption = "--inhibitors=";
    const std::string_view arg = argv[i];
    if (arg.starts_with(kOption)) {
      tarnwick::inhibitorCount = std::atoi(argv[i] + kOption.size());
      if (tarnwick::inhibitorCount <= 0) {
        std::cerr << "usage: " << argv[0] << " [--inhibitors=N] (N > 0)\n";
        return 2;
      }
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  std::cout << "inhibitors held: " << tarnwick::inhibitorCount << "\n";
  if (auto reason = tarnwick::testing::PrivateBuses::unavailableReason()) {
    std::cerr << "skipped: " << *reason << "\n";
    return 0;
  }
  tarnwick::setup().emplace();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tarnwick::setup().reset();
  return 0;
}
