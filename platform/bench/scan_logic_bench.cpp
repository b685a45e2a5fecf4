// SPDX-License-Identifier: GPL-3.0-or-later

// The blocker scan's own work (filter, titles, merge, sort with the real collator) over a large
// synthetic table, without any bus traffic.

#include <benchmark/benchmark.h>

#include "engine/power_assertion_manager.hpp"
#include "platform/applications/icu_collator.hpp"
#include "platform/tray/placeholders.hpp"

namespace tarnwick {
namespace {

// Four neighbouring rows share an owner, so 10,000 rows give the owners 1000 to 3499. The
// multiplier has no factor in common with 3000, so the first 3000 names are all different, in
// scrambled order (0, 1919, 838 and so on), and later rows repeat them. The product is an int,
// which an i above 271,181 would overflow.
std::vector<Inhibition> syntheticTable(int count) {
  static constexpr Prevents kPrevents[] = {{.displaySleep = true}, {.systemSleep = true}, {}, {}};
  std::vector<Inhibition> table;
  table.reserve(static_cast<std::size_t>(count));
  constexpr int kPerProcess = 4;
  for (int i = 0; i < count; ++i) {
    table.push_back(Inhibition{ProcessOwner{1000 + i / kPerProcess}, kPrevents[i % 4], i % 5 != 0,
                               "Application " + std::to_string((i * 7919) % 3000),
                               "Playing video"});
  }
  return table;
}

void BM_ScanLogic(benchmark::State& state) {
  // The table and the collator are built outside the loop, so their set-up is not timed.
  const auto table = syntheticTable(static_cast<int>(state.range(0)));
  const IcuCollator collator("en_US.UTF-8");
  const NoRunningApplications applications;
  for (auto _ : state) {
    auto blockers = PowerAssertionManager::externalBlockers(table, 1, applications, collator);
    benchmark::DoNotOptimize(blockers);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScanLogic)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick
