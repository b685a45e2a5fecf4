// SPDX-License-Identifier: GPL-3.0-or-later

#include "engine/power_assertion_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "engine/tests/fakes.hpp"

namespace tarnwick {
namespace {

using testing::FakeAssertionService;
using testing::FakeLog;
using ::testing::IsEmpty;
using testing::Journal;

// Runs a PowerAssertionManager against a fake service, log and timer and checks the exact lines
// and platform calls it causes. The fakes share one journal, so comparing its entries also checks
// the order between output and calls. By default an answer comes within the call;
// service.failCreate leads into the retries, which retry.fire() steps by hand, and
// service.holdAnswers keeps answers back until answerNext(). confirm() is given hand-made tables
// to show when a held assertion counts as lost.
constexpr auto display = SleepPreventionMode::displaySleep;
constexpr auto idle = SleepPreventionMode::idleSleep;

class APowerAssertionManager : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: the journal must exist before the
  // two fakes that refer to it, and the manager must go before the service, log and timer it was
  // given.
  Journal journal;
  FakeAssertionService service{journal};
  FakeLog log{journal};
  testing::FakeTimer retry;
  PowerAssertionManager manager{service, log, retry};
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

// GoogleTest finds this by argument-dependent lookup and prints the name for a failing row;
// without it the row would be dumped as raw bytes.
void PrintTo(const Transition& t, std::ostream* out) { *out << t.name; }

class Transitions : public APowerAssertionManager,
                    public ::testing::WithParamInterface<Transition> {};

// The journal must match entry for entry. In SwitchModeWhileOn the first creation gets 7, so
// "release 7" has to stand between the two creations; asking for the same mode again goes the same
// way rather than being skipped.
TEST_P(Transitions, ReleaseBeforeCreating) {
  for (auto [enabled, mode] : GetParam().calls) manager.updateAssertion(enabled, mode);
  EXPECT_EQ(journal.entries, GetParam().journal);
  EXPECT_EQ(manager.assertion().has_value(), GetParam().holdsAfterwards);
  // Asks the service as well, so that an assertion the manager forgot without releasing it would
  // show.
  EXPECT_EQ(service.held.size(), GetParam().holdsAfterwards ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(
    StateTable, Transitions,
    ::testing::Values(
        Transition{"EnableDisplay",
                   {{true, display}},
                   {"stdout Setting sleep to Prevent Display Sleep",
                    "create display Tarnwick: Prevent Display Sleep"},
                   true},
        Transition{"EnableIdle",
                   {{true, idle}},
                   {"stdout Setting sleep to Prevent Idle Sleep",
                    "create system Tarnwick: Prevent Idle Sleep"},
                   true},
        Transition{"EnableThenDisable",
                   {{true, idle}, {false, idle}},
                   {"stdout Setting sleep to Prevent Idle Sleep",
                    "create system Tarnwick: Prevent Idle Sleep", "stdout disabling sleep mode",
                    "release 7"},
                   false},
        Transition{"SwitchModeWhileOn",
                   {{true, display}, {true, idle}},
                   {"stdout Setting sleep to Prevent Display Sleep",
                    "create display Tarnwick: Prevent Display Sleep", "stdout disabling sleep mode",
                    "release 7", "stdout Setting sleep to Prevent Idle Sleep",
                    "create system Tarnwick: Prevent Idle Sleep"},
                   true},
        Transition{"SameModeTwiceRecreates",
                   {{true, display}, {true, display}},
                   {"stdout Setting sleep to Prevent Display Sleep",
                    "create display Tarnwick: Prevent Display Sleep", "stdout disabling sleep mode",
                    "release 7", "stdout Setting sleep to Prevent Display Sleep",
                    "create display Tarnwick: Prevent Display Sleep"},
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
  ASSERT_TRUE(manager.lastFailure());
  EXPECT_THAT(manager.lastFailure()->describe(), ::testing::HasSubstr("AccessDenied"));
  EXPECT_THAT(log.diagnostics, IsEmpty());  // the shell says it, in words

  // Nothing is held, so turning off writes nothing and releases nothing.
  journal.entries.clear();
  manager.updateAssertion(false, idle);
  EXPECT_THAT(journal.entries, IsEmpty());

  // The next request tries again.
  service.failCreate = false;
  manager.updateAssertion(true, idle);
  EXPECT_TRUE(manager.assertion());
}

TEST_F(APowerAssertionManager, TriesAFailedCreationAgainAfterAGrowingDelay) {
  service.failCreate = true;
  manager.updateAssertion(true, idle);
  EXPECT_TRUE(manager.wantedButNotHeld());
  ASSERT_TRUE(manager.lastFailure());
  // The first failure sets 500 ms, and each of these nine firings fails and sets the next delay,
  // which makes ten. They double up to 16000; the next would be 32000 and is cut to 30000, where
  // it stays.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(retry.fire());
  using std::chrono::milliseconds;
  EXPECT_EQ(retry.delays,
            (std::vector<milliseconds>{milliseconds(500), milliseconds(1000), milliseconds(2000),
                                       milliseconds(4000), milliseconds(8000), milliseconds(16000),
                                       milliseconds(30000), milliseconds(30000),
                                       milliseconds(30000), milliseconds(30000)}));

  service.failCreate = false;
  // The tenth firing succeeds, which must also clear the failure and leave the timer stopped, or
  // it would ask again for something already held. With the command's own try that makes 1 + 9 + 1
  // = 11 creations.
  ASSERT_TRUE(retry.fire());
  EXPECT_TRUE(manager.assertion());
  EXPECT_FALSE(manager.wantedButNotHeld());
  EXPECT_FALSE(manager.lastFailure());
  EXPECT_FALSE(retry.running());
  // Ten tries after the first, each a creation; the progress line only for the command.
  EXPECT_EQ(std::count(journal.entries.begin(), journal.entries.end(),
                       "create system Tarnwick: Prevent Idle Sleep"),
            11);
  EXPECT_EQ(std::count(journal.entries.begin(), journal.entries.end(),
                       "stdout Setting sleep to Prevent Idle Sleep"),
            1);
}

// Turning off has to cancel the pending retry: a firing after it would take an assertion nobody
// wants any more.
TEST_F(APowerAssertionManager, StopsTryingWhenTurnedOff) {
  service.failCreate = true;
  manager.updateAssertion(true, idle);
  ASSERT_TRUE(retry.running());
  manager.updateAssertion(false, idle);
  EXPECT_FALSE(retry.running());
  EXPECT_FALSE(manager.wantedButNotHeld());
  EXPECT_FALSE(manager.lastFailure());
}

// Commands given while the service has not answered yet: each case ends, once every answer has
// come, in exactly the state of the last command, with the lines of the effects in their order.
struct WhileOut {
  const char* name;
  std::vector<std::pair<bool, SleepPreventionMode>> commands;  // after "on, idle"
  bool firstFails;
  std::vector<std::string> journal;
  // Empty when nothing is to be held. Only its presence is compared; which mode it is shows in the
  // last creation of the journal.
  std::optional<SleepPreventionMode> heldAfterwards;
};

void PrintTo(const WhileOut& c, std::ostream* out) { *out << c.name; }

class CommandsWhileOut : public APowerAssertionManager,
                         public ::testing::WithParamInterface<WhileOut> {};

TEST_P(CommandsWhileOut, EndAsTheLastOneAsked) {
  service.holdAnswers = true;
  service.failCreate = GetParam().firstFails;
  manager.updateAssertion(true, idle);
  for (auto [enabled, mode] : GetParam().commands) manager.updateAssertion(enabled, mode);
  ASSERT_TRUE(service.answerNext());
  service.failCreate = false;
  // An answer can lead to another request, as a release is followed by the creation that replaces
  // it, so this goes on until no answer is left.
  while (service.answerNext()) {
  }
  EXPECT_EQ(journal.entries, GetParam().journal);
  EXPECT_EQ(service.held.size(), GetParam().heldAfterwards ? 1U : 0U);
  EXPECT_EQ(manager.assertion().has_value(), GetParam().heldAfterwards.has_value());
  // A failed first creation overtaken by a newer command must not leave its retry running, or the
  // old mode would be asked for later.
  EXPECT_FALSE(retry.running());
}

const std::string kOnIdle = "stdout Setting sleep to Prevent Idle Sleep";
const std::string kCreateIdle = "create system Tarnwick: Prevent Idle Sleep";
const std::string kOnDisplay = "stdout Setting sleep to Prevent Display Sleep";
const std::string kCreateDisplay = "create display Tarnwick: Prevent Display Sleep";
const std::string kOff = "stdout disabling sleep mode";

// Commands given while the first creation is out are not played back one by one: the last one
// counts. In OffOtherModeOnAgain the display requests leave no trace, yet 7 is released and idle
// created anew. After a failure nothing is held, so neither the "disabling" line nor a release
// appears.
INSTANTIATE_TEST_SUITE_P(
    Order, CommandsWhileOut,
    ::testing::Values(
        WhileOut{"Off", {{false, idle}}, false, {kOnIdle, kCreateIdle, kOff, "release 7"}, {}},
        WhileOut{"OffAfterAFailure", {{false, idle}}, true, {kOnIdle, kCreateIdle}, {}},
        WhileOut{"OtherMode",
                 {{true, display}},
                 false,
                 {kOnIdle, kCreateIdle, kOff, "release 7", kOnDisplay, kCreateDisplay},
                 display},
        WhileOut{"OtherModeAfterAFailure",
                 {{true, display}},
                 true,
                 {kOnIdle, kCreateIdle, kOnDisplay, kCreateDisplay},
                 display},
        WhileOut{"OffOtherModeOnAgain",
                 {{false, idle}, {true, display}, {false, display}, {true, idle}},
                 false,
                 {kOnIdle, kCreateIdle, kOff, "release 7", kOnIdle, kCreateIdle},
                 idle}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(APowerAssertionManager, IgnoresAnAnswerThatComesAfterIt) {
  service.holdAnswers = true;
  // A second manager, since the fixture's own cannot be destroyed in the middle of a test. The
  // optional lets reset() do it while the answer is still out, and that answer must not reach into
  // the destroyed object.
  std::optional<PowerAssertionManager> gone(std::in_place, service, log, retry);
  gone->updateAssertion(true, idle);
  gone.reset();
  EXPECT_TRUE(service.answerNext());
}

// The system's table as it lists the program's own lock: under its pid, with what it prevents
// and its name as the reason.
std::vector<Inhibition> listing(std::int32_t pid, Prevents prevents, std::string reason) {
  return {Inhibition{ProcessOwner{pid}, prevents, true, "Tarnwick", std::move(reason)}};
}

constexpr Prevents kDisplay{.displaySleep = true};
constexpr Prevents kSystem{.systemSleep = true};

TEST_F(APowerAssertionManager, TakesItsAssertionAgainWhenTheSystemNoLongerListsIt) {
  constexpr std::int32_t kOwnPid = 100;
  manager.updateAssertion(true, display);
  // A row matches by its owner's pid, by covering at least what was taken, and by its reason. A
  // match leaves the timer idle and 7 in place.
  manager.confirm(listing(kOwnPid, kDisplay, "Tarnwick: Prevent Display Sleep"), kOwnPid);
  EXPECT_FALSE(retry.running());
  // Also where it is listed as preventing more than it was taken for.
  manager.confirm(listing(kOwnPid, {true, true}, "Tarnwick: Prevent Display Sleep"), kOwnPid);
  EXPECT_FALSE(retry.running());
  EXPECT_EQ(manager.assertion(), 7U);

  // No table here holds a matching row: the pid, the kind of owner, the prevented sleep or the
  // reason is off, and the last has the right text in the wrong field.
  const struct {
    const char* why;
    std::vector<Inhibition> table;
  } lost[] = {
      {"empty", {}},
      {"another process's", listing(200, kDisplay, "Tarnwick: Prevent Display Sleep")},
      {"an application's",
       {Inhibition{ListedApplication{"org.gnome.SessionManager", "Tarnwick", true}, kDisplay, true,
                   "Tarnwick", "Tarnwick: Prevent Display Sleep"}}},
      {"the other mode's", listing(kOwnPid, kSystem, "Tarnwick: Prevent Display Sleep")},
      {"another reason", listing(kOwnPid, kDisplay, "Presenting")},
      {"the reason as its name",
       {Inhibition{ProcessOwner{kOwnPid}, kDisplay, true, "Tarnwick: Prevent Display Sleep",
                   "Presenting"}}},
  };
  // The rounds share one manager: each starts from the assertion the round before took again,
  // beginning with 7, and the delays go on growing across them.
  for (const auto& table : lost) {
    SCOPED_TRACE(table.why);
    const AssertionId before = *manager.assertion();
    journal.entries.clear();
    manager.confirm(table.table, kOwnPid);
    // confirm() marks the loss and starts the timer; the new creation waits for the firing. The
    // journal then holds the release of the old identifier before the creation, and no "stdout"
    // line, since no command was given.
    EXPECT_TRUE(manager.wantedButNotHeld());
    ASSERT_TRUE(retry.fire());
    EXPECT_EQ(journal.entries,
              (std::vector<std::string>{"release " + std::to_string(before), kCreateDisplay}));
    EXPECT_EQ(service.held.size(), 1U);
  }
  // Lost again and again, it is taken again ever more slowly: a system that never lists it is
  // not asked over and over.
  using std::chrono::milliseconds;
  // Six losses give six delays, so taking the assertion again with success does not bring the
  // delay back to 500.
  EXPECT_EQ(retry.delays, (std::vector<milliseconds>{milliseconds(500), milliseconds(1000),
                                                     milliseconds(2000), milliseconds(4000),
                                                     milliseconds(8000), milliseconds(16000)}));
  EXPECT_EQ(log.diagnostics.size(), 1U);
}

// An identifier kept after a failed release would make the second request to turn off write its
// line and try the release again.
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
