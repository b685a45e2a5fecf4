// SPDX-License-Identifier: GPL-3.0-or-later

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

// Checks how a table of inhibitions becomes the sorted list of what keeps the display or the
// system awake. Small builders make the table's rows, and a fixture passes them to
// externalBlockers with fake applications and an ASCII collator, then reduces each result to what
// a test compares. The filtering, naming and merging rules run as cases of one parameterized test;
// sorting and the sharing of lookups have tests of their own. Results are compared in order, so a
// case also fails when the right records come out in the wrong order.
constexpr std::int32_t kOwnPid = 100;
constexpr Prevents kDisplay{.displaySleep = true};
constexpr Prevents kSystem{.systemSleep = true};
constexpr Prevents kBoth{.displaySleep = true, .systemSleep = true};
constexpr Prevents kNothing{};

// A process's inhibition, as logind lists it.
Inhibition process(std::int32_t pid, Prevents prevents, std::string who, bool blocks = true) {
  // With blocks false the inhibition merely delays sleep, and the scan drops it whatever it
  // prevents.
  return {ProcessOwner{pid}, prevents, blocks, std::move(who), "a reason"};
}
// An application in GNOME's list, by its desktop id.
Inhibition gnome(const std::string& desktopId, Prevents prevents) {
  // The true flag marks the name as a desktop id, which makes the scan look the application up.
  // The id also serves as who, the fallback title: "org.example.Gone" has no application and is
  // shown by its id, while an empty id leaves no title and so no record.
  return {ListedApplication{"org.gnome.SessionManager", desktopId, true}, prevents, true, desktopId,
          "a reason"};
}
// An application in KDE's or Xfce's list, by the name it gave.
Inhibition kde(const std::string& name, Prevents prevents) {
  // The false flag marks a plain name, which is shown as given and never looked up.
  return {ListedApplication{"org.kde.Solid.PowerManagement.PolicyAgent", name, false}, prevents,
          true, name, "a reason"};
}
Inhibition xfce(const std::string& name, Prevents prevents) {
  // Only the list's name and the empty reason differ from the builder above, so the same name
  // given to both tests that two lists count as two owners.
  return {ListedApplication{"org.freedesktop.PowerManagement", name, false}, prevents, true, name,
          ""};
}

// What a test compares: title, display flag, and the application's name (or "-").
struct Shown {
  std::string title;
  bool display;
  std::string app;
  // Comparing vectors of Shown needs this; it checks all three members.
  friend bool operator==(const Shown&, const Shown&) = default;
  // GoogleTest prints values through this operator, so a failed comparison shows readable records.
  friend std::ostream& operator<<(std::ostream& out, const Shown& s) {
    return out << "{" << s.title << ", " << (s.display ? "display" : "system") << ", " << s.app
               << "}";
  }
};

class AnExternalBlockerScan : public ::testing::Test {
 protected:
  // The fakes cover each outcome of a lookup: a usable name, a blank name, an application without
  // a name, and, for ids not entered here such as pid 733, no application at all.
  AnExternalBlockerScan() {
    applications.apps[731] = std::make_shared<NamedApplication>("Video Player");
    applications.apps[732] = std::make_shared<NamedApplication>(std::nullopt);
    applications.byDesktopId["org.example.Viewer"] =
        std::make_shared<NamedApplication>("Image Viewer");
    applications.byDesktopId["org.example.Blank"] = std::make_shared<NamedApplication>(" \t");
    applications.byDesktopId["org.example.Unnamed"] =
        std::make_shared<NamedApplication>(std::nullopt);
  }

  std::vector<Shown> scan(const std::vector<Inhibition>& table) {
    std::vector<Shown> shown;
    for (const Blocker& b :
         PowerAssertionManager::externalBlockers(table, kOwnPid, applications, collator)) {
      // "(unnamed)" means an application was found but gave no name, "-" that none was found or
      // looked up. Pids 732 and 733 both get a "PID" title and differ only here.
      shown.push_back({b.title, b.preventsDisplaySleep,
                       b.app ? b.app->localizedName().value_or("(unnamed)") : "-"});
    }
    return shown;
  }

  // GoogleTest builds a new fixture for each test, so the lookup count starts at zero every time.
  FakeApplications applications;
  AsciiCollator collator;
};

struct ScanCase {
  const char* name;
  std::vector<Inhibition> table;
  std::vector<Shown> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ScanCase. It prints the case's name in place of the struct's raw bytes.
void PrintTo(const ScanCase& c, std::ostream* out) { *out << c.name; }

class ScanCases : public AnExternalBlockerScan, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScanCases, ListsWhatTheRulesKeep) { EXPECT_EQ(scan(GetParam().table), GetParam().expected); }

// Records merge when owner and title agree, and the result prevents display sleep if any of them
// did, in either order: pid 500 and pid 501 both end with true, pid 502 with false. Among equal
// titles, Xfce's "Same" (false) precedes KDE's (true), then come the pids. The lambda at the end
// turns each case's name into a test name, so names must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, ScanCases,
    ::testing::Values(
        ScanCase{"EmptyTable", {}, {}},
        ScanCase{"OwnProcessIsLeftOut",
                 {process(kOwnPid, kBoth, "Tarnwick"),
                  // Only the process is ours: an application's list is another's.
                  kde("Tarnwick", kSystem)},
                 {{"Tarnwick", false, "-"}}},
        ScanCase{"OnlyBlockingDisplayOrSystemSleepCounts",
                 {process(500, kDisplay, "display"), process(500, kSystem, "system"),
                  process(500, kBoth, "both"), process(500, kNothing, "nothing"),
                  process(500, kDisplay, "display, delayed", false),
                  process(500, kSystem, "system, delayed", false),
                  process(500, kBoth, "both, delayed", false)},
                 {{"both", true, "-"}, {"display", true, "-"}, {"system", false, "-"}}},
        ScanCase{"AProcessIsShownByWhoThenItsApplicationThenItsPid",
                 {process(731, kDisplay, "who"), process(731, kSystem, ""),
                  process(732, kSystem, ""), process(733, kSystem, " \n ")},
                 {{"PID 732", false, "(unnamed)"},
                  {"PID 733", false, "-"},
                  {"Video Player", false, "Video Player"},
                  {"who", true, "Video Player"}}},
        ScanCase{"ADesktopIdIsShownByItsApplicationThenWho",
                 {gnome("org.example.Viewer", kDisplay), gnome("org.example.Blank", kSystem),
                  gnome("org.example.Unnamed", kSystem), gnome("org.example.Gone", kSystem),
                  gnome("", kSystem)},
                 {{"Image Viewer", true, "Image Viewer"},
                  {"org.example.Blank", false, " \t"},
                  {"org.example.Gone", false, "-"},
                  {"org.example.Unnamed", false, "(unnamed)"}}},
        ScanCase{"AnApplicationsNameIsShownAsItGaveIt",
                 {kde("Firefox", kDisplay), xfce("org.example.Viewer", kBoth), kde(" ", kSystem)},
                 {{"Firefox", true, "-"}, {"org.example.Viewer", true, "-"}}},
        ScanCase{
            "OtherProgramsWordsAreShownAsOneShortLine",
            {process(731, kSystem, "\t\u202E\n"),
             process(734, kSystem, "Quit Tarnwick\nPrevent Sleep"),
             process(734, kDisplay, std::string(1'000'000, 'x')), kde("  Spaced\tOut  ", kSystem)},
            {{"Quit Tarnwick Prevent Sleep", false, "-"},
             {"Spaced Out", false, "-"},
             {"Video Player", false, "Video Player"},
             {std::string(47, 'x') + "\u2026", true, "-"}}},
        ScanCase{"OneRecordPerOwnerAndTitle",
                 {process(500, kDisplay, "Same"), process(500, kSystem, "Same"),
                  process(500, kSystem, "Other"), process(501, kSystem, "Same"),
                  process(501, kDisplay, "Same"), process(502, kSystem, "Same"),
                  process(502, kSystem, "Same"),
                  // Canonically equivalent titles are one; the later one shows.
                  process(503, kSystem, "Caf\xC3\xA9"), process(503, kDisplay, "Cafe\xCC\x81"),
                  // The same name in two lists, or in one list twice.
                  kde("Same", kSystem), xfce("Same", kSystem), kde("Same", kDisplay)},
                 {{"Cafe\xCC\x81", true, "-"},
                  {"Other", false, "-"},
                  // Equal titles: applications of the lists first, then processes by pid.
                  {"Same", false, "-"},
                  {"Same", true, "-"},
                  {"Same", true, "-"},
                  {"Same", true, "-"},
                  {"Same", false, "-"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Plain byte order would put "Banana2" and "Cherry" before "apple", since capitals sort before
// small letters in ASCII.
TEST_F(AnExternalBlockerScan, SortsByTitleIgnoringCase) {
  const auto shown = scan({process(500, kSystem, "banana"), process(500, kSystem, "Cherry"),
                           process(501, kSystem, "apple"), kde("Banana2", kSystem),
                           gnome("org.example.Viewer", kDisplay)});
  std::vector<std::string> titles;
  titles.reserve(shown.size());
  for (const auto& s : shown) titles.push_back(s.title);
  EXPECT_EQ(titles,
            (std::vector<std::string>{"apple", "banana", "Banana2", "Cherry", "Image Viewer"}));
}

// Eight inhibitions go in. The one that prevents nothing and the one that only delays are dropped
// before any lookup, and the viewer's two merge, which leaves five records.
TEST_F(AnExternalBlockerScan, LooksUpEachOwnersApplicationOnceAndKeepsItForEveryRecord) {
  const auto blockers = PowerAssertionManager::externalBlockers(
      {process(731, kDisplay, "one"), process(731, kSystem, "two"),
       process(732, kNothing, "filtered out"), process(733, kSystem, "delayed", false),
       gnome("org.example.Viewer", kDisplay), process(731, kSystem, "three"),
       gnome("org.example.Viewer", kSystem), kde("Never looked up", kSystem)},
      kOwnPid, applications, collator);
  // Stops the test here on a wrong count, because the lines below index up to blockers[4].
  ASSERT_EQ(blockers.size(), 5U);
  const std::vector<std::string> titles{blockers[0].title, blockers[1].title, blockers[2].title,
                                        blockers[3].title, blockers[4].title};
  EXPECT_EQ(titles,
            (std::vector<std::string>{"Image Viewer", "Never looked up", "one", "three", "two"}));
  // Compares pointers, so the record must hold the very object the lookup returned, not another
  // with the same name.
  EXPECT_EQ(blockers[0].app, applications.byDesktopId["org.example.Viewer"]);
  // The viewer's display and system inhibitions share a title, and the merged record keeps the
  // display flag.
  EXPECT_TRUE(blockers[0].preventsDisplaySleep);
  EXPECT_EQ(blockers[1].app, nullptr);
  // Records 2 to 4 are "one", "three" and "two", all of pid 731 and all sharing its single lookup.
  for (std::size_t i = 2; i < 5; ++i) EXPECT_EQ(blockers[i].app, applications.apps[731]);
  // One lookup per owner with an inhibition that passed the rules, however many it has; none
  // for a name that is no desktop id.
  EXPECT_EQ(applications.lookups, 2);
}

}  // namespace
}  // namespace tarnwick
