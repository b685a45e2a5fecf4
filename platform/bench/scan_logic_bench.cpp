// The blocker scan's own work (filter, titles, merge, sort with the real collator) over a large
// synthetic table, without any bus traffic.

#include <benchmark/benchmark.h>

#include "engine/power_assertion_manager.hpp"
#include "platform/icu_collator.hpp"
#include "platform/placeholders.hpp"

namespace tarnwick {
namespace {

AssertionSnapshot syntheticSnapshot(int assertions) {
  static const char* const kTypes[] = {"PreventUserIdleDisplaySleep", "PreventUserIdleSystemSleep",
                                       "shutdown", "handle-lid-switch"};
  AssertionSnapshot snapshot;
  constexpr int kPerProcess = 4;
  for (int i = 0; i < assertions; ++i) {
    if (i % kPerProcess == 0) {
      snapshot.push_back({1000 + i / kPerProcess, std::vector<AssertionDictionary>{}});
    }
    snapshot.back().assertions->push_back(
        AssertionDictionary{{"AssertType", std::string(kTypes[i % 4])},
                            {"AssertLevel", std::int64_t{i % 5 == 0 ? 0 : 255}},
                            {"AssertName", "Application " + std::to_string((i * 7919) % 3000)},
                            {"HumanReadableReason", std::string("Playing video")}});
  }
  return snapshot;
}

void BM_ScanLogic(benchmark::State& state) {
  const auto snapshot = syntheticSnapshot(static_cast<int>(state.range(0)));
  const IcuCollator collator("en_US.UTF-8");
  const NoRunningApplications applications;
  for (auto _ : state) {
    auto blockers = PowerAssertionManager::externalBlockers(snapshot, 1, applications, collator);
    benchmark::DoNotOptimize(blockers);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScanLogic)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick
