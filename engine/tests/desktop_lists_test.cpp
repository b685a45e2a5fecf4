// SPDX-License-Identifier: GPL-3.0-or-later

// The rules over the desktops' own lists of inhibitions, without a bus: which entries are the
// program's own, what PowerDevil's entries keep awake reading after reading, and the one table
// that the lists and logind's make.

#include "engine/desktop_lists.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

namespace tarnwick {
namespace {

// Runs hand-made cases through the functions that judge and merge the desktops' lists of
// inhibitions. Small builders make the list entries, one builder for each desktop's list. The
// PowerDevil cases pass a series of readings through noteTaking and judgeKdeList, each reading
// starting from the judgements and remembered calls that the one before returned, so their order
// matters. The merging cases call combineDesktopTable once each and flatten the resulting
// inhibitions to rows, which compare and print simply.
constexpr Prevents kDisplay{.displaySleep = true};
constexpr Prevents kSystem{.systemSleep = true};
constexpr Prevents kBoth{.displaySleep = true, .systemSleep = true};
// Shows up as "pid 100" in the expected tables. The other logind entries use other ids, so that a
// lock of the program's own can be told from theirs.
constexpr std::int32_t kOwnPid = 100;

// Takes the flags before the reason, unlike kde(), so that the reason can be left to its default.
// The default is not one of the program's own reasons.
DesktopListEntry gnome(std::string id, bool display, bool system, std::string reason = "a reason") {
  return {DesktopList::gnomeSession, std::move(id), std::move(reason), display, system};
}
DesktopListEntry kde(std::string name, std::string reason, bool display, bool system) {
  return {DesktopList::powerDevil, std::move(name), std::move(reason), display, system};
}
// Has no reason and sets both flags, so an entry from this list can be told apart by its name
// alone.
DesktopListEntry xfce(std::string name) {
  return {DesktopList::xfcePower, std::move(name), "", true, true};
}

// Name and reason must both match exactly for an entry to be the program's own: "tarnwick" in
// small letters is another's, and so is "Video Player" with the program's reason. An Xfce entry is
// the exception, as the name alone decides there.
TEST(DesktopListEntries, AreTheProgramsOwnByItsNameAndItsReasons) {
  const struct {
    DesktopListEntry entry;
    bool own;
    // Follows from the reason and not from the flags: the first case has its display flag off and
    // is still the display lock, while the Xfce entry has the flag on and is not.
    bool ownDisplay;
    // Not simply the opposite of `own`: an entry that keeps nothing awake, or that has no name, is
    // neither the program's nor another's.
    bool anothers;
  } cases[] = {
      {kde("Tarnwick", "Tarnwick: Prevent Display Sleep", false, true), true, true, false},
      {gnome("Tarnwick", true, false, "Tarnwick: Prevent Display Sleep"), true, true, false},
      {kde("Tarnwick", "Tarnwick: Prevent Idle Sleep", false, true), true, false, false},
      // Xfce's list gives no reasons.
      {xfce("Tarnwick"), true, false, false},
      // Another application under the same name, or this program's reason under another name.
      {kde("Tarnwick", "playing", true, true), false, false, true},
      {kde("tarnwick", "Tarnwick: Prevent Display Sleep", true, true), false, false, true},
      {kde("Video Player", "Tarnwick: Prevent Display Sleep", true, true), false, false, true},
      // Nothing kept awake, or nobody named.
      {kde("Backup", "copying", false, false), false, false, false},
      {xfce(""), false, false, false},
      {gnome("org.example.Viewer", false, true), false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isOwn(c.entry), c.own) << c.entry.name << " " << c.entry.reason;
    EXPECT_EQ(isOwnDisplay(c.entry), c.ownDisplay) << c.entry.name << " " << c.entry.reason;
    EXPECT_EQ(isAnothers(c.entry), c.anothers) << c.entry.name << " " << c.entry.reason;
  }
}

// These names also become the `list` of a ListedApplication and so part of an inhibition's owner,
// as the merged tables further down expect.
TEST(DesktopLists, AreNamedByTheirServicesBusNames) {
  EXPECT_EQ(busNameOf(DesktopList::gnomeSession), "org.gnome.SessionManager");
  EXPECT_EQ(busNameOf(DesktopList::powerDevil), "org.kde.Solid.PowerManagement.PolicyAgent");
  EXPECT_EQ(busNameOf(DesktopList::xfcePower), "org.freedesktop.PowerManagement");
}

// In a SeenTaking the first flag says whether a call kept the screen on, the second whether its
// inhibition has been listed since. A later call with the same name and reason leaves the first
// flag set: "Film Player" is noted with true, then false, and stays true.
TEST(NoteTaking, RemembersThatACallKeptTheScreenOnAndStaysWithinTheLimit) {
  SeenTakings seen;
  noteTaking(seen, "Film Player", "playing", true);
  noteTaking(seen, "Film Player", "playing", false);
  noteTaking(seen, "Backup", "copying", false);
  EXPECT_EQ(seen, (SeenTakings{{{"Backup", "copying"}, {false, false}},
                               {{"Film Player", "playing"}, {true, false}}}));

  // Full of calls whose inhibitions never showed: they are let go for the new one.
  const auto fill = [](SeenTakings& calls, std::size_t listed) {
    calls.clear();
    // Each name is different, so the map ends up with exactly kDesktopListLimit calls and the next
    // new one meets a full map.
    for (std::size_t i = 0; i < kDesktopListLimit; ++i) {
      // The first `listed` calls are marked as having been listed, the rest as never listed.
      calls[ListedAs("App " + std::to_string(i), "")] = SeenTaking{false, i < listed};
    }
  };
  fill(seen, 0);
  noteTaking(seen, "New", "", true);
  EXPECT_EQ(seen, (SeenTakings{{{"New", ""}, {true, false}}}));
  // The 200 listed calls stay, the unlisted ones go, and the new one makes 201. This needs a limit
  // above 200; otherwise there would be nothing to let go.
  fill(seen, 200);
  noteTaking(seen, "New", "", false);
  EXPECT_EQ(seen.size(), 201U);
  EXPECT_TRUE(seen.contains(ListedAs("New", "")));
  // Every one of them listed: the new call is not remembered.
  fill(seen, kDesktopListLimit);
  noteTaking(seen, "New", "", true);
  EXPECT_EQ(seen.size(), kDesktopListLimit);
  EXPECT_FALSE(seen.contains(ListedAs("New", "")));
}

// One reading of PowerDevil's list: the calls seen taking inhibitions since the reading before,
// the list (each entry holding off suspend), whether PowerDevil says the screen is kept, and
// then which entries keep the screen on and which calls are still remembered.
struct Taking {
  std::string name;
  std::string reason;
  bool screen;
};
struct KdeReading {
  std::vector<Taking> calls;
  std::vector<ListedAs> list;
  // Serves as input to judgeKdeList and also as the value its judgements must carry on to the next
  // reading, where it tells whether the screen has just become kept or was so already.
  bool screenKept;
  // Names only, in the order of the list. Two entries of one application with different reasons
  // look alike here.
  std::vector<std::string> keepScreen;
  // Names only, in the key order of the map and not in the order of the calls: "Backup" comes
  // before "Film Player" even when it was noted second.
  std::vector<std::string> remembered;
};
struct KdeCase {
  // Becomes part of the test's name, so it must be unique within the suite and hold nothing but
  // letters, digits and underscores.
  const char* name;
  std::vector<KdeReading> readings;
};
// GoogleTest finds this by argument lookup and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const KdeCase& c, std::ostream* out) { *out << c.name; }

class KdeCases : public ::testing::TestWithParam<KdeCase> {};

// An entry is judged in the reading where it first appears. A remembered call with its name and
// reason decides, if there is one. Otherwise the entry keeps the screen on only if the screen went
// from free to kept in that very reading, and neither the program's own display lock nor a call
// seen taking the screen came with it to explain the change. The judgement then stands for as long
// as the entry is listed.
TEST_P(KdeCases, JudgeEachEntryWhenItComesAndKeepTheJudgement) {
  // A fresh state counts as a screen that was free before, so a first reading with the screen kept
  // is already a change.
  KdeJudgements judgements;
  SeenTakings seen;
  int n = 0;
  for (const KdeReading& reading : GetParam().readings) {
    ++n;
    // Noted before the list is judged, since a call and its entry may arrive in the same reading
    // and the call has to win.
    for (const Taking& call : reading.calls) noteTaking(seen, call.name, call.reason, call.screen);
    std::vector<DesktopListEntry> list;
    // Every entry goes in with its display flag off, so a flag found on afterwards was set by
    // judgeKdeList.
    for (const auto& [name, reason] : reading.list) list.push_back(kde(name, reason, false, true));
    KdeJudged judged =
        judgeKdeList(judgements, std::move(list), std::move(seen), reading.screenKept);
    std::vector<std::string> keepScreen;
    // Stops the test here on a mismatch, because the loop below indexes the expected list by the
    // positions of the judged one.
    ASSERT_EQ(judged.list.size(), reading.list.size()) << "reading " << n;
    for (std::size_t i = 0; i < judged.list.size(); ++i) {
      const DesktopListEntry& entry = judged.list[i];
      EXPECT_EQ(ListedAs(entry.name, entry.reason), reading.list[i]) << "reading " << n;
      EXPECT_TRUE(entry.system) << "reading " << n << ": " << entry.name;
      if (entry.display) keepScreen.push_back(entry.name);
    }
    EXPECT_EQ(keepScreen, reading.keepScreen) << "reading " << n;
    std::vector<std::string> remembered;
    for (const auto& [listedAs, taking] : judged.seen) remembered.push_back(listedAs.first);
    EXPECT_EQ(remembered, reading.remembered) << "reading " << n;
    EXPECT_EQ(judged.judgements.screenKept, reading.screenKept) << "reading " << n;
    // One judgement for each listed entry and none for those that went. A leftover one would be
    // applied again when the entry comes back, where it must be judged afresh.
    EXPECT_EQ(judged.judgements.keepsScreen.size(), reading.list.size()) << "reading " << n;
    judgements = std::move(judged.judgements);
    // `seen` was moved from in the call above, so it needs this new value before the next reading
    // notes anything in it.
    seen = std::move(judged.seen);
  }
}

// The reason is what PowerAssertionManager::assertionName gives: its prefix, then the mode's raw
// value. Arriving as the screen becomes kept, this entry explains the change, so "Archive"
// arriving beside it is not judged to keep the screen on.
const ListedAs kOwnDisplay{"Tarnwick", "Tarnwick: Prevent Display Sleep"};
// The idle lock explains nothing about the screen. In the first case it arrives with "Video
// Player" as the screen becomes kept, and both are judged to keep it on.
const ListedAs kOwnIdle{"Tarnwick", "Tarnwick: Prevent Idle Sleep"};

// The inner braces are readings, with fields in the order of KdeReading. In
// AnEntryKeepsItsJudgementWhileListed, A arrives as the screen becomes kept and is judged to keep
// it. B arrives when it is kept already, so it is not. A holds its judgement in the third reading
// although the screen is free. In the fourth the screen becomes kept again: B was judged before
// and stays as it was, and the newcomer C is the one that keeps it.
INSTANTIATE_TEST_SUITE_P(
    Readings, KdeCases,
    ::testing::Values(
        KdeCase{"WhatCameAsTheScreenBecameKeptKeepsIt",
                {{{},
                  {{"Video Player", "playing"}, kOwnIdle},
                  true,
                  {"Video Player", "Tarnwick"},
                  {}}}},
        KdeCase{
            "WhatCameWhileTheScreenWasFreeOrKeptAlreadyHoldsOffSuspendAlone",
            {{{}, {{"Backup", "copying"}}, false, {}, {}},
             {{}, {{"Backup", "copying"}, {"Film Player", "playing"}}, true, {"Film Player"}, {}},
             {{},
              {{"Backup", "copying"}, {"Film Player", "playing"}, {"Download", "fetching"}},
              true,
              {"Film Player"},
              {}}}},
        KdeCase{"TheProgramsOwnDisplayLockComingAtTheSameTimeIsReasonEnough",
                {{{}, {{"Mail", "syncing"}}, false, {}, {}},
                 {{},
                  {{"Mail", "syncing"}, kOwnDisplay, {"Archive", "packing"}},
                  true,
                  {"Tarnwick"},
                  {}}}},
        KdeCase{"ACallSeenTakingAnInhibitionSaysWhetherItKeepsTheScreen",
                {{{}, {kOwnDisplay}, true, {"Tarnwick"}, {}},
                 {{{"Film Player", "playing", true}, {"Backup", "copying", false}},
                  {kOwnDisplay, {"Backup", "copying"}, {"Film Player", "playing"}},
                  true,
                  {"Tarnwick", "Film Player"},
                  {"Backup", "Film Player"}}}},
        KdeCase{"ACallSeenTakingTheScreenIsReasonEnough",
                {{{{"Film Player", "playing", true}},
                  {{"Film Player", "playing"}, {"Other", "other"}},
                  true,
                  {"Film Player"},
                  {"Film Player"}}}},
        KdeCase{"ASeenCallOverridesWhenTheEntryCame",
                {{{{"Backup", "copying", false}}, {{"Backup", "copying"}}, true, {}, {"Backup"}}}},
        KdeCase{"AnEntryKeepsItsJudgementWhileListed",
                {{{}, {{"A", "a"}}, true, {"A"}, {}},
                 {{}, {{"A", "a"}, {"B", "b"}}, true, {"A"}, {}},
                 {{}, {{"A", "a"}, {"B", "b"}}, false, {"A"}, {}},
                 {{}, {{"B", "b"}, {"C", "c"}}, true, {"C"}, {}}}},
        KdeCase{"AnEntryThatWentIsJudgedAfreshWhenItComesBack",
                {{{}, {{"A", "a"}}, true, {"A"}, {}},
                 {{}, {}, false, {}, {}},
                 {{}, {{"A", "a"}}, false, {}, {}}}},
        KdeCase{
            "TheSameApplicationWithAnotherReasonIsAnotherEntry",
            {{{}, {{"A", "a"}}, true, {"A"}, {}}, {{}, {{"A", "a"}, {"A", "b"}}, true, {"A"}, {}}}},
        KdeCase{"ACallIsRememberedUntilItsInhibitionWasListedAndWent",
                {{{{"Film Player", "playing", true}}, {}, false, {}, {"Film Player"}},
                 {{}, {{"Film Player", "playing"}}, true, {"Film Player"}, {"Film Player"}},
                 {{}, {{"Film Player", "playing"}}, false, {"Film Player"}, {"Film Player"}},
                 {{}, {}, false, {}, {}},
                 // Back without its call: judged by when it came.
                 {{}, {{"Film Player", "playing"}}, false, {}, {}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// What a table is compared by.
struct Row {
  std::string owner;  // "pid N", or the list's bus name and the application's name
  Prevents prevents;
  std::string who;
  std::string why;
  friend bool operator==(const Row&, const Row&) = default;
  // GoogleTest prints rows through this when two tables differ.
  friend std::ostream& operator<<(std::ostream& out, const Row& r) {
    return out << "{" << r.owner << ", " << (r.prevents.displaySleep ? "display" : "")
               << (r.prevents.systemSleep ? " system" : "") << ", " << r.who << ", " << r.why
               << "}";
  }
};
// Flattens the owner variant to text. `blocks` has no place in a Row, so it is checked here
// instead.
Row rowOf(const Inhibition& inhibition) {
  std::string owner;
  if (const auto* process = std::get_if<ProcessOwner>(&inhibition.owner)) {
    owner = "pid " + std::to_string(process->pid);
  } else {
    const auto& application = std::get<ListedApplication>(inhibition.owner);
    // The word between list and name records `desktopId`, so an entry with the right name but the
    // wrong kind still fails the comparison.
    owner = application.list + (application.desktopId ? " id " : " name ") + application.name;
  }
  // EXPECT and not ASSERT, since a fatal assertion returns without a value and does not compile in
  // a function that returns a Row.
  EXPECT_TRUE(inhibition.blocks) << owner;
  return {owner, inhibition.prevents, inhibition.who, inhibition.why};
}

struct CombineCase {
  const char* name;
  // Fields stand in the order what, who, why, mode, uid, pid. A weak lock counts where
  // PowerDevil's list has an entry with the same name and reason, or where it belongs to the
  // program's own process; GNOME's list does not make one count.
  std::vector<InhibitorEntry> logind;
  // A PowerDevil entry whose name and reason match a counted logind lock is that lock and adds no
  // row: "Film Player", "playing" leaves just the row of pid 60, with logind's flags. The same
  // name with the reason "paused" gets its own row.
  std::vector<DesktopListEntry> listed;
  DesktopFacts facts;
  std::vector<Row> table;
  // Expected true where GNOME's list is read, logind takes weak locks, and gnome-session holds a
  // blocking sleep lock that no other application's listed suspend entry accounts for. An entry
  // that holds off the display alone does not account for it, nor does the program's own.
  bool heldBack = false;
};
void PrintTo(const CombineCase& c, std::ostream* out) { *out << c.name; }

class CombineCases : public ::testing::TestWithParam<CombineCase> {};

// The order of rows is compared too: logind's locks come first, then the listed applications in
// the order given.
TEST_P(CombineCases, MakeOneTable) {
  const CombineCase& c = GetParam();
  const DesktopTable table = combineDesktopTable(c.logind, c.listed, c.facts);
  std::vector<Row> rows;
  for (const Inhibition& inhibition : table.inhibitions) rows.push_back(rowOf(inhibition));
  EXPECT_EQ(rows, c.table);
  EXPECT_EQ(table.heldBack, c.heldBack);
}

// Owners in the expected tables start with these, followed by " id " for GNOME's desktop entry ids
// and " name " for the other two lists.
constexpr const char* kGnome = "org.gnome.SessionManager";
constexpr const char* kKde = "org.kde.Solid.PowerManagement.PolicyAgent";
constexpr const char* kXfce = "org.freedesktop.PowerManagement";
// gnome-session's lock on behalf of its list.
constexpr InhibitorEntry kProxy{"sleep", "gnome-session", "user session inhibited", "block", 1000,
                                50};
// With GNOME's list read, gnome-session's own locks are left out of the table, as the list names
// the applications behind them.
constexpr DesktopFacts kGnomeFacts{.gnomeListed = true, .ownPid = kOwnPid, .takesWeakLocks = true};
// Without that list nothing else stands for gnome-session's lock, so it stays in the table under
// its process id.
constexpr DesktopFacts kOtherFacts{.gnomeListed = false, .ownPid = kOwnPid, .takesWeakLocks = true};

// In the last case the program's own logind lock stays in the table while its PowerDevil entry is
// dropped. The row is still needed there, because PowerAssertionManager::confirm looks for the
// lock by process id and reason, and externalBlockers skips that process itself.
INSTANTIATE_TEST_SUITE_P(
    Rules, CombineCases,
    ::testing::Values(
        CombineCase{
            "LogindsLocksAsTheyKeepThingsAwake",
            {{"idle", "Video Player", "playing", "block", 1000, 40},
             {"sleep", "Backup", "copying", "delay", 0, 41},
             {"sleep", "Weak Holder", "weak", "block-weak", 1000, 42},
             {"idle:sleep", "Presenter", "", "block", 1000, 43}},
            {},
            kOtherFacts,
            {{"pid 40", kDisplay, "Video Player", "playing"}, {"pid 43", kBoth, "Presenter", ""}}},
        CombineCase{"GnomeSessionsLockIsLeftOutWhereItsListIsRead",
                    {kProxy, {"idle", "Video Player", "playing", "block", 1000, 40}},
                    {gnome("org.example.Viewer", true, false, "viewing")},
                    kGnomeFacts,
                    {{"pid 40", kDisplay, "Video Player", "playing"},
                     {std::string(kGnome) + " id org.example.Viewer", kDisplay,
                      "org.example.Viewer", "viewing"}},
                    true},
        CombineCase{"GnomeSessionsLockCountsWhereNoListIsRead",
                    {kProxy},
                    {},
                    kOtherFacts,
                    {{"pid 50", kSystem, "gnome-session", "user session inhibited"}}},
        CombineCase{"TheSessionManagersLockHoldsBackNothingBesideAnotherApplicationsSuspend",
                    {kProxy},
                    {gnome("org.example.Backup", false, true)},
                    kGnomeFacts,
                    {{std::string(kGnome) + " id org.example.Backup", kSystem, "org.example.Backup",
                      "a reason"}}},
        CombineCase{"TheSessionManagersLockHoldsBackWhereTheProgramsOwnAloneIsListed",
                    {kProxy},
                    {gnome("Tarnwick", false, true, "Tarnwick: Prevent Idle Sleep")},
                    kGnomeFacts,
                    {},
                    true},
        CombineCase{"ALogindWithoutWeakLocksHoldsBackNothing",
                    {kProxy},
                    {},
                    {.gnomeListed = true, .ownPid = kOwnPid, .takesWeakLocks = false},
                    {}},
        CombineCase{"AWeakOrIdleSessionLockHoldsBackNothing",
                    {{"sleep", "gnome-session", "user session inhibited", "block-weak", 1000, 50},
                     {"idle", "gnome-session", "user session inhibited", "block", 1000, 50}},
                    {},
                    kGnomeFacts,
                    {}},
        CombineCase{
            "PowerDevilsMirrorOfALogindLockIsThatLock",
            {{"idle", "Film Player", "playing", "block", 1000, 60}},
            {kde("Film Player", "playing", true, true), kde("Backup", "copying", false, true),
             kde("Film Player", "paused", false, true)},
            kOtherFacts,
            {{"pid 60", kDisplay, "Film Player", "playing"},
             {std::string(kKde) + " name Backup", kSystem, "Backup", "copying"},
             {std::string(kKde) + " name Film Player", kSystem, "Film Player", "paused"}}},
        CombineCase{"AWeakLockCountsWherePowerDevilListsIt",
                    {{"sleep", "Backup", "copying", "block-weak", 1000, 61},
                     {"sleep", "Other", "other", "block-weak", 1000, 62}},
                    {kde("Backup", "copying", false, true)},
                    kOtherFacts,
                    {{"pid 61", kSystem, "Backup", "copying"}}},
        CombineCase{"OnlyPowerDevilsListShowsWhichWeakLocksCount",
                    {{"sleep", "Backup", "copying", "block-weak", 1000, 61}},
                    {gnome("Backup", false, true, "copying")},
                    kGnomeFacts,
                    {{std::string(kGnome) + " id Backup", kSystem, "Backup", "copying"}}},
        CombineCase{
            "TheProgramsOwnWeakLockIsHeld",
            {{"sleep", "Tarnwick", "Tarnwick: Prevent Idle Sleep", "block-weak", 1000, kOwnPid},
             {"sleep", "Tarnwick", "Tarnwick: Prevent Idle Sleep", "delay", 1000, kOwnPid}},
            {},
            kOtherFacts,
            {{"pid 100", kSystem, "Tarnwick", "Tarnwick: Prevent Idle Sleep"}}},
        CombineCase{"TheListsEntriesAsTheApplicationsTheyName",
                    {},
                    {xfce("Video Player"), gnome("org.example.Viewer", true, true),
                     kde("Firefox", "video", true, false)},
                    kOtherFacts,
                    {{std::string(kXfce) + " name Video Player", kBoth, "Video Player", ""},
                     {std::string(kGnome) + " id org.example.Viewer", kBoth, "org.example.Viewer",
                      "a reason"},
                     {std::string(kKde) + " name Firefox", kDisplay, "Firefox", "video"}}},
        CombineCase{
            "OnlyOtherApplicationsEntriesCount",
            {{"idle", "Tarnwick", "Tarnwick: Prevent Display Sleep", "block", 1000, kOwnPid}},
            {kde("Tarnwick", "Tarnwick: Prevent Display Sleep", true, true), xfce(""),
             gnome("org.example.Idle", false, false)},
            kOtherFacts,
            // The program's own process is the scan's to leave out.
            {{"pid 100", kDisplay, "Tarnwick", "Tarnwick: Prevent Display Sleep"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick
