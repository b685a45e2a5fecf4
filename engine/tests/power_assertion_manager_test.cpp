#include "engine/power_assertion_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tests/fakes.hpp"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using testing::FakeAssertionService;
using testing::FakeLog;
using ::testing::IsEmpty;
using testing::Journal;

constexpr auto display = SleepPreventionMode::displaySleep;
constexpr auto idle = SleepPreventionMode::idleSleep;

class APowerAssertionManager : public ::testing::Test {
 protected:
  Journal journal;
  FakeAssertionService service{journal};
  FakeLog log{journal};
  PowerAssertionManager manager{service, log};
};

TEST_F(APowerAssertionManager, DoesNothingWhenDisabledWhileHoldingNothing) {
  manager.updateAssertion(false, display);
  manager.updateAssertion(false, idle);
  EXPECT_THAT(journal.entries, IsEmpty());
  EXPECT_FALSE(manager.assertion());
}

// Each row: the calls made on a fresh manager, and every line and platform call they cause.
struct Transition {
  const char* name;
  std::vector<std::pair<bool, SleepPreventionMode>> calls;
  std::vector<std::string> journal;
  bool holdsAfterwards;
};

void PrintTo(const Transition& t, std::ostream* out) { *out << t.name; }

class Transitions : public APowerAssertionManager,
                    public ::testing::WithParamInterface<Transition> {};

TEST_P(Transitions, ReleaseBeforeCreating) {
  for (auto [enabled, mode] : GetParam().calls) manager.updateAssertion(enabled, mode);
  EXPECT_EQ(journal.entries, GetParam().journal);
  EXPECT_EQ(manager.assertion().has_value(), GetParam().holdsAfterwards);
  EXPECT_EQ(service.held.size(), GetParam().holdsAfterwards ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(
    StateTable, Transitions,
    ::testing::Values(
        Transition{"EnableDisplay",
                   {{true, display}},
                   {"stdout Setting sleep to Prevent Display Sleep",
                    "create NoDisplaySleepAssertion 255 Tarnwick: Prevent Display Sleep"},
                   true},
        Transition{"EnableIdle",
                   {{true, idle}},
                   {"stdout Setting sleep to Prevent Idle Sleep",
                    "create NoIdleSleepAssertion 255 Tarnwick: Prevent Idle Sleep"},
                   true},
        Transition{"EnableThenDisable",
                   {{true, idle}, {false, idle}},
                   {"stdout Setting sleep to Prevent Idle Sleep",
                    "create NoIdleSleepAssertion 255 Tarnwick: Prevent Idle Sleep",
                    "stdout disabling sleep mode", "release 7"},
                   false},
        Transition{"SwitchModeWhileOn",
                   {{true, display}, {true, idle}},
                   {"stdout Setting sleep to Prevent Display Sleep",
                    "create NoDisplaySleepAssertion 255 Tarnwick: Prevent Display Sleep",
                    "stdout disabling sleep mode", "release 7",
                    "stdout Setting sleep to Prevent Idle Sleep",
                    "create NoIdleSleepAssertion 255 Tarnwick: Prevent Idle Sleep"},
                   true},
        Transition{"SameModeTwiceRecreates",
                   {{true, display}, {true, display}},
                   {"stdout Setting sleep to Prevent Display Sleep",
                    "create NoDisplaySleepAssertion 255 Tarnwick: Prevent Display Sleep",
                    "stdout disabling sleep mode", "release 7",
                    "stdout Setting sleep to Prevent Display Sleep",
                    "create NoDisplaySleepAssertion 255 Tarnwick: Prevent Display Sleep"},
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(APowerAssertionManager, KeepsTheIdentifierOfTheLatestCreation) {
  manager.updateAssertion(true, display);
  EXPECT_EQ(manager.assertion(), 7U);
  manager.updateAssertion(true, display);
  EXPECT_EQ(manager.assertion(), 8U);
  EXPECT_EQ(service.held, std::set<AssertionId>{8});
}

TEST_F(APowerAssertionManager, HoldsNothingAfterAFailedCreationAndReportsIt) {
  service.failCreate = true;
  manager.updateAssertion(true, idle);
  EXPECT_FALSE(manager.assertion());
  EXPECT_THAT(log.diagnostics, ElementsAre(::testing::HasSubstr("AccessDenied")));

  // Nothing is held, so turning off writes nothing and releases nothing.
  journal.entries.clear();
  manager.updateAssertion(false, idle);
  EXPECT_THAT(journal.entries, IsEmpty());

  // The next request tries again.
  service.failCreate = false;
  manager.updateAssertion(true, idle);
  EXPECT_TRUE(manager.assertion());
}

TEST_F(APowerAssertionManager, ForgetsTheAssertionEvenWhenTheReleaseFails) {
  manager.updateAssertion(true, idle);
  service.failRelease = true;
  manager.updateAssertion(false, idle);
  EXPECT_FALSE(manager.assertion());

  journal.entries.clear();
  manager.updateAssertion(false, idle);
  EXPECT_THAT(journal.entries, IsEmpty());
}

}  // namespace
}  // namespace tarnwick
