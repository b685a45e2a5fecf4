// SPDX-License-Identifier: GPL-3.0-or-later

#include "engine/sleep_prevention_mode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace tarnwick {
namespace {

// Checks the two sleep modes as values: their order in allCases, the exact text each is known by,
// what each prevents, and that text, equality and hash agree with one another. The text ties these
// together: fromRawValue() has to give back the mode a text came from and refuse the near misses.
TEST(SleepPreventionMode, EachCaseHasItsRawValueAndWhatItPrevents) {
  ASSERT_EQ(SleepPreventionMode::allCases.size(), 2U);
  EXPECT_EQ(SleepPreventionMode::allCases[0], SleepPreventionMode::displaySleep);
  EXPECT_EQ(SleepPreventionMode::allCases[1], SleepPreventionMode::idleSleep);

  const SleepPreventionMode display = SleepPreventionMode::displaySleep;
  const SleepPreventionMode idle = SleepPreventionMode::idleSleep;
  EXPECT_EQ(display.rawValue(), "Prevent Display Sleep");
  EXPECT_EQ(display.prevents(), (Prevents{.displaySleep = true, .systemSleep = false}));
  EXPECT_EQ(idle.rawValue(), "Prevent Idle Sleep");
  EXPECT_EQ(idle.prevents(), (Prevents{.displaySleep = false, .systemSleep = true}));
}

TEST(SleepPreventionMode, RoundTripsThroughItsRawValue) {
  for (SleepPreventionMode mode : SleepPreventionMode::allCases) {
    EXPECT_EQ(SleepPreventionMode::fromRawValue(mode.rawValue()), mode) << mode.rawValue();
    EXPECT_EQ(mode.id(), mode);
  }
  EXPECT_NE(SleepPreventionMode(SleepPreventionMode::displaySleep),
            SleepPreventionMode(SleepPreventionMode::idleSleep));
}

// The match is exact, so a changed case, a space at either end, a tab or a newline is enough to
// refuse. The last string is given its length: 18 characters plus the NUL and "x" make 20. Without
// it the string would end at the NUL and equal a raw value.
TEST(SleepPreventionMode, AnyOtherTextIsNoMode) {
  for (const char* text : {"prevent display sleep", "PREVENT IDLE SLEEP", "Prevent Idle Sleep ",
                           " Prevent Display Sleep", "Prevent Display", "", "displaySleep",
                           "Prevent\tIdle Sleep", "Prevent Idle Sleep\n"}) {
    EXPECT_FALSE(SleepPreventionMode::fromRawValue(text).has_value()) << '"' << text << '"';
  }
  // A raw value followed by a NUL is a different string, not a prefix match.
  EXPECT_FALSE(SleepPreventionMode::fromRawValue(std::string("Prevent Idle Sleep\0x", 20)));
}

TEST(SleepPreventionMode, HashesAsItsRawValue) {
  for (SleepPreventionMode mode : SleepPreventionMode::allCases) {
    EXPECT_EQ(std::hash<SleepPreventionMode>{}(mode),
              std::hash<std::string>{}(std::string(mode.rawValue())));
  }
  // The set uses both the hash and equality; a size of 2 shows that the modes are kept apart.
  std::unordered_set<SleepPreventionMode> modes(SleepPreventionMode::allCases.begin(),
                                                SleepPreventionMode::allCases.end());
  EXPECT_EQ(modes.size(), 2U);
}

}  // namespace
}  // namespace tarnwick
