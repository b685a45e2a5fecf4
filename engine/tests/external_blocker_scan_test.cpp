#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/power_assertion_manager.hpp"
#include "engine/tests/fakes.hpp"

namespace tarnwick {
namespace {

using testing::AsciiCollator;
using testing::FakeApplications;
using testing::NamedApplication;
using Blocker = PowerAssertionManager::ExternalBlocker;

constexpr std::int32_t kOwnPid = 100;

AssertionDictionary assertion(std::string type, std::string name) {
  return {{"AssertType", std::move(type)},
          {"AssertLevel", std::int64_t{255}},
          {"AssertName", std::move(name)}};
}

SnapshotEntry process(std::int32_t pid, std::vector<AssertionDictionary> assertions) {
  return {pid, std::move(assertions)};
}

// What a test compares: title, display flag, and the application's name (or "-").
struct Shown {
  std::string title;
  bool display;
  std::string app;
  friend bool operator==(const Shown&, const Shown&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Shown& s) {
    return out << "{" << s.title << ", " << (s.display ? "display" : "system") << ", " << s.app
               << "}";
  }
};

class AnExternalBlockerScan : public ::testing::Test {
 protected:
  AnExternalBlockerScan() {
    applications.apps[731] = std::make_shared<NamedApplication>("Video Player");
    applications.apps[732] = std::make_shared<NamedApplication>(std::nullopt);
  }

  std::vector<Shown> scan(const AssertionSnapshot& snapshot) {
    std::vector<Shown> shown;
    for (const Blocker& b :
         PowerAssertionManager::externalBlockers(snapshot, kOwnPid, applications, collator)) {
      shown.push_back({b.title, b.preventsDisplaySleep,
                       b.app ? b.app->localizedName().value_or("(unnamed)") : "-"});
    }
    return shown;
  }

  FakeApplications applications;
  AsciiCollator collator;
};

struct ScanCase {
  const char* name;
  AssertionSnapshot snapshot;
  std::vector<Shown> expected;
};

void PrintTo(const ScanCase& c, std::ostream* out) { *out << c.name; }

class ScanCases : public AnExternalBlockerScan, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScanCases, ListsWhatTheRulesKeep) {
  EXPECT_EQ(scan(GetParam().snapshot), GetParam().expected);
}

const std::string kDisplay = "PreventUserIdleDisplaySleep";
const std::string kSystem = "PreventUserIdleSystemSleep";

INSTANTIATE_TEST_SUITE_P(
    Filter, ScanCases,
    ::testing::Values(
        ScanCase{"EmptyTable", {}, {}},
        ScanCase{"OnlyOwnProcess",
                 {process(kOwnPid, {assertion("NoIdleSleepAssertion", "Tarnwick")})},
                 {}},
        ScanCase{"UnusableEntriesAreSkippedWhole",
                 {{std::nullopt, std::vector<AssertionDictionary>{assertion(kDisplay, "no pid")}},
                  {500, std::nullopt},
                  process(501, {}),
                  process(502, {assertion(kSystem, "kept")})},
                 {{"kept", false, "-"}}},
        ScanCase{
            "OnlyTheFiveTypesCount",
            {process(500, {assertion("NoDisplaySleepAssertion", "a"),
                           assertion("PreventUserIdleDisplaySleep", "b"),
                           assertion("NoIdleSleepAssertion", "c"),
                           assertion("PreventUserIdleSystemSleep", "d"),
                           assertion("PreventSystemSleep", "e"),
                           assertion("preventsystemsleep", "wrong case"),
                           assertion("shutdown", "other type"),
                           {{"AssertName", std::string("no type")}},
                           {{"AssertType", std::int64_t{1}}, {"AssertName", std::string("number")}},
                           {{"AssertType", OtherValue{}}, {"AssertName", std::string("other")}}})},
            {{"a", true, "-"},
             {"b", true, "-"},
             {"c", false, "-"},
             {"d", false, "-"},
             {"e", false, "-"}}},
        ScanCase{"OnlyLevelsThatAreNotAnIntegerOtherThan255Pass",
                 {process(500, {{{"AssertType", kSystem},
                                 {"AssertLevel", std::int64_t{0}},
                                 {"AssertName", std::string("off")}},
                                {{"AssertType", kSystem},
                                 {"AssertLevel", 0.0},
                                 {"AssertName", std::string("off as a real")}},
                                {{"AssertType", kSystem},
                                 {"AssertLevel", std::int64_t{256}},
                                 {"AssertName", std::string("too high")}},
                                {{"AssertType", kSystem},
                                 {"AssertLevel", std::int64_t{255}},
                                 {"AssertName", std::string("on")}},
                                {{"AssertType", kSystem},
                                 {"AssertLevel", 255.0},
                                 {"AssertName", std::string("on as a real")}},
                                {{"AssertType", kSystem}, {"AssertName", std::string("no level")}},
                                {{"AssertType", kSystem},
                                 {"AssertLevel", std::string("0")},
                                 {"AssertName", std::string("level as text")}},
                                {{"AssertType", kSystem},
                                 {"AssertLevel", 0.5},
                                 {"AssertName", std::string("fraction")}}})},
                 {{"fraction", false, "-"},
                  {"level as text", false, "-"},
                  {"no level", false, "-"},
                  {"on", false, "-"},
                  {"on as a real", false, "-"}}},
        ScanCase{"PowerdNamesAreLeftOut",
                 {process(500, {{{"AssertType", kSystem},
                                 {"AssertName",
                                  std::string("Powerd - Prevent sleep while display is on")},
                                 {"Details", std::string("has details")}},
                                assertion(kSystem, "Powerd"),
                                assertion(kSystem, "Powerd -x"),
                                assertion(kSystem, "powerd - lower case")})},
                 {{"Powerd", false, "-"},
                  {"powerd - lower case", false, "-"},
                  {"Powerd -x", false, "-"}}},
        ScanCase{"TitleIsDetailsThenNameThenApplicationThenPid",
                 {process(731, {{{"AssertType", kDisplay},
                                 {"AssertName", std::string("name")},
                                 {"Details", std::string("details")}},
                                {{"AssertType", kSystem},
                                 {"AssertName", std::string("name only")},
                                 {"Details", std::int64_t{3}}},
                                {{"AssertType", kSystem}, {"Details", std::string("")}},
                                {{"AssertType", kSystem}}}),
                  process(732, {{{"AssertType", kSystem}}}),
                  process(733, {{{"AssertType", kSystem}, {"AssertName", OtherValue{}}}})},
                 {{"details", true, "Video Player"},
                  {"name only", false, "Video Player"},
                  {"PID 732", false, "(unnamed)"},
                  {"PID 733", false, "-"},
                  {"Video Player", false, "Video Player"}}},
        ScanCase{"OtherProgramsWordsAreShownAsOneShortLine",
                 {process(731, {{{"AssertType", kSystem},
                                 {"AssertName", std::string("\t\u202E\n")},
                                 {"Details", std::string(" ")}}}),
                  process(734, {{{"AssertType", kSystem},
                                 {"AssertName", std::string("Quit Tarnwick\nPrevent Sleep")}},
                                {{"AssertType", kDisplay},
                                 {"AssertName", std::string(1'000'000, 'x')}}})},
                 {{"Quit Tarnwick Prevent Sleep", false, "-"},
                  {"Video Player", false, "Video Player"},
                  {std::string(47, 'x') + "\u2026", true, "-"}}},
        ScanCase{"OneRecordPerProcessAndTitle",
                 {process(500, {assertion(kDisplay, "Same"), assertion(kSystem, "Same"),
                                assertion(kSystem, "Other")}),
                  process(501, {assertion(kSystem, "Same"), assertion(kDisplay, "Same")}),
                  process(502, {assertion(kSystem, "Same"), assertion(kSystem, "Same")}),
                  process(503, {assertion(kSystem, "Caf\xC3\xA9"),
                                assertion(kDisplay, "Cafe\xCC\x81")})},
                 {{"Cafe\xCC\x81", true, "-"},
                  {"Other", false, "-"},
                  {"Same", true, "-"},
                  {"Same", true, "-"},
                  {"Same", false, "-"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AnExternalBlockerScan, SortsByTitleIgnoringCase) {
  auto shown = scan({process(500, {assertion(kSystem, "banana"), assertion(kSystem, "Cherry")}),
                     process(501, {assertion(kSystem, "apple"), assertion(kSystem, "Banana2")})});
  std::vector<std::string> titles;
  titles.reserve(shown.size());
  for (const auto& s : shown) titles.push_back(s.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"apple", "banana", "Banana2", "Cherry"}));
}

TEST_F(AnExternalBlockerScan, KeepsTheApplicationOfEveryMergedProcess) {
  auto blockers = PowerAssertionManager::externalBlockers(
      {process(731, {assertion(kDisplay, "one"), assertion(kSystem, "two")}),
       process(731, {assertion(kSystem, "three")}),
       process(732, {assertion("shutdown", "filtered out")})},
      kOwnPid, applications, collator);
  ASSERT_EQ(blockers.size(), 3U);
  EXPECT_EQ(blockers[0].app, applications.apps[731]);
  EXPECT_EQ(blockers[1].app, blockers[0].app);
  EXPECT_EQ(blockers[2].app, blockers[0].app);
  // One lookup per process with an assertion that passed the filters, however many it has.
  EXPECT_EQ(applications.lookups, 1);
}

}  // namespace
}  // namespace tarnwick
