// SPDX-License-Identifier: GPL-3.0-or-later

// The program in the real GNOME desktop (43 and 48), used as a user uses it there: its icon in the
// top bar (the AppIndicator extension), a double click on it to turn prevention on and off, a
// single click to open its menu, and the effects checked where GNOME keeps them (gnome-session's
// inhibitors) and where logind keeps its locks. Another application inhibits through
// gnome-session as GNOME applications do, and shows in the program's menu under its name while
// the menu is open. Left alone, GNOME blanks the screen and suspends the computer unless the
// program's mode holds it back, and the person's own Suspend from the system menu reaches logind.
// One desktop serves every test of this binary (platform/tests/support/desktop_suite.hpp); each
// test starts the program afresh.

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "platform/bus/sd_bus.hpp"
#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/command_line.hpp"
#include "platform/tests/support/desktop_suite.hpp"
#include "platform/tests/support/files.hpp"
#include "platform/tests/support/gnome_desktop.hpp"
#include "platform/tests/support/idle_checks.hpp"
#include "platform/tests/support/session_manager_probe.hpp"
#include "platform/tests/support/sleep_requests.hpp"
#include "shell/app_delegate.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::contains;
using testing::GnomeDesktop;
using testing::Inhibitor;
using testing::kLive;
using testing::occurrences;
using testing::Rect;
using testing::SessionInhibitor;
using testing::SessionManagerProbe;
using testing::SleepRequests;
using testing::Subprocess;
using testing::waitForFile;
using Inhibitors = std::vector<Inhibitor>;
using Clock = std::chrono::steady_clock;
using MenuEntry = GnomeDesktop::MenuEntry;

// gnome-session's inhibit flags.
constexpr std::uint32_t kSuspend = testing::kInhibitSuspend;
constexpr std::uint32_t kIdle = testing::kInhibitIdle;

// An inhibitor as gnome-session tells of it.
struct GnomeInhibitor {
  std::string appId;
  std::string reason;
  std::uint32_t flags = 0;
  friend bool operator==(const GnomeInhibitor&, const GnomeInhibitor&) = default;
};

std::string describe(const std::vector<GnomeInhibitor>& list) {
  std::string text;
  for (const auto& i : list) {
    text += "[" + i.appId + ", " + i.reason + ", " + std::to_string(i.flags) + "] ";
  }
  return text.empty() ? "(none)" : text;
}

std::string describe(const std::vector<MenuEntry>& entries) {
  std::string text;
  for (const auto& entry : entries) {
    text += entry.kind == MenuEntry::Kind::separator ? std::string("---") : entry.label;
    text += "|";
  }
  return text;
}

// An application of the session keeping it awake through gnome-session until dropped.
class InhibitingApp {
 public:
  InhibitingApp(const Subprocess::Env& session, const std::string& appId, const std::string& reason,
                std::uint32_t flags)
      : process_({GNOME_INHIBITING_APP, appId, reason, std::to_string(flags)}, session) {}
  // True once gnome-session has answered its call.
  bool inhibited() {
    std::string line;
    return process_.waitForStdoutLine(line, 10s) && line.starts_with("inhibited ");
  }
  // Uninhibit, then the end.
  void drop() {
    process_.closeStdin();
    EXPECT_EQ(process_.waitExit(10s), 0) << process_.stderrText();
  }
  std::string errors() const { return process_.stderrText(); }

 private:
  Subprocess process_;
};

class InGnome : public testing::DesktopSuite<GnomeDesktop, "GNOME"> {
 protected:
  void startTest() override {
    probe_.emplace(buses().sessionBusAddress());
    std::filesystem::remove_all(config() / "tarnwick");
    std::filesystem::remove_all(config() / "autostart");
  }

  void endTest() override {
    if (tarnwick_) {
      EXPECT_FALSE(testing::contains(tarnwick_->stderrText(), testing::kNoTraySaid)) << failure();
      const std::string name = itemName();
      EXPECT_EQ(tarnwick_->terminate(10s), 0) << tarnwick_->stderrText();
      // Its icon goes with it, and with the icon its menu.
      EXPECT_TRUE(desktop().waitFor([&] { return !desktop().trayIcon(name); })) << failure();
      tarnwick_.reset();
    }
    probe_.reset();
  }

  // gnome-session's view of who inhibits, and the program's menu as dbusmenu gives it.
  SessionManagerProbe& probe() { return *probe_; }
  static std::filesystem::path config() { return desktop().configHome(); }

  // Starts the program as the session would, with its key file saying whether it is on and in
  // which mode, and waits for its icon in the top bar, with the menu read: a person cannot click
  // on the icon the moment it shows, a test can.
  void startTarnwick(bool enabled, const std::string& mode) {
    std::filesystem::create_directories(config() / "tarnwick");
    std::ofstream(config() / "tarnwick/tarnwick.conf")
        << "[Tarnwick]\nenabled=" << (enabled ? "true" : "false") << "\nmode=" << mode << "\n";
    // Its debug log tells, on a failure, how its registration with the tray went.
    Subprocess::Env env = desktop().environment();
    env.emplace_back("TARNWICK_DEBUG", "1");
    tarnwick_ = std::make_unique<Subprocess>(std::vector<std::string>{testing::program()}, env);
    item_ = trayItemOf(buses(), tarnwick_->pid());
    ASSERT_FALSE(item_.empty()) << tarnwick_->stderrText();
    probe().followMenu(item_);
    ASSERT_TRUE(desktop().waitFor([&] {
      return desktop().trayIcon(itemName()).has_value() && desktop().menuRead(itemName());
    })) << "the item is "
        << itemName() << "\n"
        << desktop().trayReport() << failure();
    // The tray that draws it says so, or the program would tell the user there is none.
    EXPECT_TRUE(testing::watcherHasAHost(buses().sessionBusAddress())) << failure();
    const Rect at = icon();
    const auto distance = desktop().evalJson(
        "global.tarnwickTest.Clutter.Settings.get_default().double_click_distance");
    ASSERT_GT(doubleClickX(at) - singleClickX(at), distance.get<int>())
        << "the icon is too narrow to tell its clicks apart";
  }

  // The item's bus name, as the tray knows it.
  const std::string& itemName() const { return item_; }

  Rect icon() {
    const auto found = desktop().trayIcon(itemName());
    if (!found) throw std::runtime_error("the icon is not in the top bar");
    return *found;
  }

  void installApplication(const std::string& id, const std::string& name) {
    const std::filesystem::path entry =
        std::filesystem::path(desktop().dataHome()) / "applications" / (id + ".desktop");
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=" << name
                         << "\nExec=true\nIcon=" << id << "\n";
  }

  // The menu on screen, once it is open and still.
  std::vector<MenuEntry> shownMenu(const std::function<bool(const std::vector<MenuEntry>&)>& pred) {
    std::vector<MenuEntry> entries;
    const bool shown = desktop().waitFor([&] {
      const auto menu = desktop().openMenu(itemName());
      if (!menu) return false;
      entries = *menu;
      return pred(entries);
    });
    EXPECT_TRUE(shown) << "on screen: " << describe(entries) << "; " << failure();
    return entries;
  }

  static std::optional<MenuEntry> entry(const std::vector<MenuEntry>& entries,
                                        const std::string& label) {
    const auto it = std::find_if(entries.begin(), entries.end(),
                                 [&](const MenuEntry& e) { return e.label == label; });
    if (it == entries.end()) return std::nullopt;
    return *it;
  }

  // GNOME takes a click that follows another on the same spot within the double-click time for
  // the second of a double click, and a test clicks faster than a person: single clicks land on
  // the icon's left half and double clicks on its right half, further apart than the double-click
  // distance.
  static int singleClickX(const Rect& icon) { return icon.x + icon.width / 4; }
  static int doubleClickX(const Rect& icon) { return icon.x + icon.width * 3 / 4; }

  // A single click on the icon: the menu opens.
  std::vector<MenuEntry> openMenu() {
    const Rect at = icon();
    desktop().click(singleClickX(at), at.centreY());
    return shownMenu([](const std::vector<MenuEntry>& e) { return entry(e, "Mode").has_value(); });
  }

  void closeMenu() {
    const Rect at = icon();
    desktop().click(singleClickX(at), at.centreY());
    EXPECT_TRUE(menuGone()) << failure();
  }

  // The menu has closed and faded away.
  bool menuGone() {
    return desktop().waitFor([&] { return !desktop().menuShown(itemName()); });
  }

  void doubleClick() {
    const Rect at = icon();
    desktop().doubleClick(doubleClickX(at), at.centreY());
  }

  // gnome-session says the session is inhibited from `actions` (0: not at all), with the
  // program's inhibition listed once when it is, beside those of `others`.
  bool gnomeSays(std::uint32_t actions, const std::vector<GnomeInhibitor>& others = {}) {
    std::vector<GnomeInhibitor> expected = others;
    if (actions != 0) {
      expected.push_back(
          {"Tarnwick",
           actions == kIdle ? "Tarnwick: Prevent Display Sleep" : "Tarnwick: Prevent Idle Sleep",
           actions});
    }
    const auto byAppId = [](const auto& a, const auto& b) { return a.appId < b.appId; };
    std::sort(expected.begin(), expected.end(), byAppId);
    std::uint32_t all = actions;
    for (const auto& other : others) all |= other.flags;
    std::vector<GnomeInhibitor> list;
    const bool said = probe().waitFor([&] {
      if (probe().inhibitedActions() != all) return false;
      list.clear();
      for (const SessionInhibitor& i : probe().inhibitors()) {
        list.push_back({i.appId, i.reason, i.flags});
      }
      std::sort(list.begin(), list.end(), byAppId);
      return list == expected;
    });
    EXPECT_TRUE(said) << "InhibitedActions " << probe().inhibitedActions().value_or(0)
                      << ", inhibitors " << describe(list) << "; " << failure();
    return said;
  }

  // logind holds the program's lock on `what` (none: empty) and gnome-session's own lock for
  // the sleep inhibitions in its list when `gnomeLock`, and nothing else that keeps anything
  // awake. A lock that only delays sleep does not: GNOME Shell 48 holds one of its own ("GNOME
  // needs to save screen time data").
  bool logindHolds(const std::string& what, bool gnomeLock) {
    const auto pid = static_cast<std::uint32_t>(tarnwick_->pid());
    Inhibitors last;
    const bool held = buses().waitForInhibitors([&](const Inhibitors& all) {
      last = all;
      Inhibitors list;
      std::copy_if(all.begin(), all.end(), std::back_inserter(list),
                   [](const Inhibitor& i) { return i.mode != "delay"; });
      const auto ours = std::count_if(list.begin(), list.end(), [&](const Inhibitor& i) {
        return i.pid == pid && i.what == what && i.mode == testing::programsLockMode(what);
      });
      const auto gnome = std::count_if(list.begin(), list.end(), [&](const Inhibitor& i) {
        return i.why == "user session inhibited" && i.what == "sleep" && i.mode == "block";
      });
      return ours == (what.empty() ? 0 : 1) && gnome == (gnomeLock ? 1 : 0) &&
             list.size() == static_cast<std::size_t>(ours + gnome);
    });
    std::string text;
    for (const auto& i : last)
      text += "[" + i.what + ", " + i.who + ", " + i.why + ", " + i.mode + "] ";
    EXPECT_TRUE(held) << "logind lists " << text;
    return held;
  }

  // logind lists the program's lock on `what`, whichever way it blocks: what the person's own
  // Suspend meets besides gnome-session's lock.
  bool logindListsItsLock(const std::string& what) {
    const auto pid = static_cast<std::uint32_t>(tarnwick_->pid());
    const bool listed = buses().waitForInhibitors([&](const Inhibitors& all) {
      return std::any_of(all.begin(), all.end(), [&](const Inhibitor& i) {
        return i.pid == pid && i.what == what && i.mode.starts_with("block");
      });
    });
    EXPECT_TRUE(listed) << "no " << what << " lock of the program; " << failure();
    return listed;
  }

  // The input that starts each case's idle time.
  std::function<void()> nudge() {
    return [] { desktop().nudgePointer(); };
  }

  // The person comes back (a move of the mouse lowers the screen shield, if it came), and
  // chooses Suspend in the system menu.
  std::function<void()> suspendFromTheSystemMenu() {
    return [this] {
      desktop().nudgePointer();
      EXPECT_TRUE(desktop().waitFor([&] { return !desktop().screenSaverActive(); })) << failure();
      EXPECT_TRUE(desktop().suspendFromSystemMenu()) << "the system menu offers no Suspend";
    };
  }

  // True once the item's ToolTip says `part` (a failure then, at the deadline).
  bool toolTipSays(const std::string& part) {
    std::string said;
    const bool found = testing::waitForToolTip(buses().sessionBusAddress(), itemName(), part, said);
    EXPECT_TRUE(found) << "the ToolTip says: " << said << "; " << failure();
    return found;
  }

  // The item's ToolTip does not say `part`.
  void toolTipLacks(const std::string& part) {
    const auto bus = testing::connectBus(buses().sessionBusAddress(), 10s);
    const std::string said = testing::itemToolTip(bus.get(), itemName());
    EXPECT_FALSE(contains(said, part)) << "the ToolTip says: " << said;
  }

  // Waits for the program's menu to satisfy pred(labels) after gnome-session's last
  // announcement (`when`), and returns how long after it that was.
  std::optional<Clock::duration> menuFollows(
      const std::function<std::optional<Clock::time_point>()>& when,
      const std::function<bool(const std::string&)>& pred) {
    std::string labels;
    std::optional<Clock::duration> after;
    const bool followed = probe().waitFor([&] {
      const auto announced = when();
      if (!announced) return false;
      labels = probe().menuLabels();
      if (!pred(labels)) return false;
      after = Clock::now() - *announced;
      return true;
    });
    EXPECT_TRUE(followed) << "the menu: " << labels << "; " << failure();
    return after;
  }

 private:
  std::optional<SessionManagerProbe> probe_;
  std::string item_;
};

auto has(const std::string& part) {
  return [part](const std::string& text) { return contains(text, part); };
}

auto lacks(const std::string& part) {
  return [part](const std::string& text) { return !contains(text, part); };
}

// The glyph it starts with is drawn as soon as the icon is in the top bar, not the tray's sign of
// an icon it could not load, which would stay until the glyph first changes.
TEST_F(InGnome, ItsIconShowsItsGlyphFromTheStart) {
  startTarnwick(false, "Prevent Display Sleep");
  ASSERT_FALSE(HasFatalFailure());
  std::optional<std::string> drawn;
  EXPECT_TRUE(desktop().waitFor([&] {
    drawn = desktop().trayIconImage(itemName());
    return drawn && (*drawn == "pixmap" || (drawn->starts_with("file:") &&
                                            drawn->ends_with("/hicolor/scalable/apps/pill.svg")));
  })) << "the icon draws "
      << drawn.value_or("nothing") << "; " << failure();
  shot("start.png");
}

// Where the top bar shows its icon, the program never tells the user there is no tray: not on
// standard error, and not in the message tray, however long the tray had to come.
TEST_F(InGnome, NeverSaysThereIsNoTrayWhileItsIconShows) {
  startTarnwick(false, "Prevent Display Sleep");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(tarnwick().waitForStderr(testing::kNoTraySaid, AppDelegate::kTrayDelay + 5s))
      << failure();
  // Standard error says it after the notification has gone out: by now it would be shown.
  const auto told = desktop().notifications();
  EXPECT_TRUE(std::none_of(told.begin(), told.end(),
                           [](const GnomeDesktop::Notification& n) {
                             return n.source == "Tarnwick" ||
                                    n.title == AppDelegate::kNoTraySummary;
                           }))
      << told.size() << " notifications; " << failure();
}

TEST_F(InGnome, ADoubleClickOnItsIconKeepsTheDisplayAwakeUntilTheNext) {
  startTarnwick(false, "Prevent Display Sleep");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(gnomeSays(0));

  doubleClick();
  EXPECT_TRUE(gnomeSays(kIdle));
  EXPECT_TRUE(logindHolds("idle", false));
  EXPECT_TRUE(waitForFile(config(), config() / "tarnwick/tarnwick.conf", has("enabled=true")));
  // The double click did not leave the menu open.
  EXPECT_TRUE(menuGone()) << failure();

  doubleClick();
  EXPECT_TRUE(gnomeSays(0));
  EXPECT_TRUE(logindHolds("", false));
  EXPECT_TRUE(waitForFile(config(), config() / "tarnwick/tarnwick.conf", has("enabled=false")));
}

// The command a keyboard shortcut runs, in the session: what the icon's click does.
TEST_F(InGnome, ItsCommandLineTogglesItInTheSession) {
  startTarnwick(false, "Prevent Display Sleep");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(testing::runCommandLine({"--toggle"}).status, 0);
  EXPECT_TRUE(gnomeSays(kIdle));
  EXPECT_TRUE(logindHolds("idle", false));
  ASSERT_EQ(testing::runCommandLine({"--toggle"}).status, 0);
  EXPECT_TRUE(gnomeSays(0));
  EXPECT_TRUE(logindHolds("", false));
}

TEST_F(InGnome, KeepsTheSystemAwakeInTheModeChosenInItsMenu) {
  installApplication("org.example.Backup", "Backup");
  startTarnwick(false, "Prevent Display Sleep");
  ASSERT_FALSE(HasFatalFailure());

  // A click opens the menu, a click on Mode unfolds the modes, a click chooses one.
  const auto menu = openMenu();
  const auto mode = entry(menu, "Mode");
  ASSERT_TRUE(mode);
  desktop().click(mode->area.centreX(), mode->area.centreY());
  const auto modes = shownMenu(
      [](const std::vector<MenuEntry>& e) { return entry(e, "Prevent Idle Sleep").has_value(); });
  const auto idle = entry(modes, "Prevent Idle Sleep");
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->checked);
  EXPECT_TRUE(entry(modes, "Prevent Display Sleep").value_or(MenuEntry{}).checked);
  desktop().click(idle->area.centreX(), idle->area.centreY());
  EXPECT_TRUE(
      waitForFile(config(), config() / "tarnwick/tarnwick.conf", has("mode=Prevent Idle Sleep")));
  EXPECT_TRUE(menuGone()) << failure();
  EXPECT_TRUE(gnomeSays(0));

  // On: gnome-session is kept from suspending, and takes its own lock in logind for it.
  doubleClick();
  EXPECT_TRUE(gnomeSays(kSuspend));
  EXPECT_TRUE(logindHolds("sleep", true));

  // Another application keeps the system awake too: the open menu lists it once, by the name
  // of its desktop entry, and neither the program's own inhibition nor gnome-session's lock.
  openMenu();
  probe().forgetAnnouncements();
  InhibitingApp backup(desktop().environment(), "org.example.Backup", "Copying files", kSuspend);
  const auto shown = menuFollows([&] { return probe().lastAdded(); },
                                 has("|Also Preventing System Sleep|Backup|---|"));
  ASSERT_TRUE(backup.inhibited()) << backup.errors();
  ASSERT_TRUE(shown);
  EXPECT_LE(*shown, kLive);
  const std::string labels = probe().menuLabels();
  EXPECT_EQ(occurrences(labels, "Preventing"), 1U) << labels;
  EXPECT_EQ(occurrences(labels, "|Backup|"), 1U) << labels;
  for (const char* stranger : {"|Tarnwick|", "|root|", "|user|", "|gnome-session"})
    EXPECT_EQ(labels.find(stranger), std::string::npos) << labels;
  EXPECT_TRUE(gnomeSays(kSuspend, {{"org.example.Backup", "Copying files", kSuspend}}));
  EXPECT_TRUE(logindHolds("sleep", true));

  probe().forgetAnnouncements();
  backup.drop();
  const auto gone = menuFollows([&] { return probe().lastRemoved(); }, lacks("Backup"));
  ASSERT_TRUE(gone);
  EXPECT_LE(*gone, kLive);
  closeMenu();

  // Off.
  doubleClick();
  EXPECT_TRUE(gnomeSays(0));
  EXPECT_TRUE(logindHolds("", false));
}

TEST_F(InGnome, ListsAnotherApplicationsInhibitionLiveByItsName) {
  installApplication("org.example.Player", "Player");
  startTarnwick(true, "Prevent Display Sleep");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(gnomeSays(kIdle));
  const auto closed = openMenu();
  EXPECT_EQ(describe(closed).find("Preventing"), std::string::npos) << describe(closed);

  // A film player keeps the display awake while the menu is open.
  probe().forgetAnnouncements();
  InhibitingApp player(desktop().environment(), "org.example.Player", "Playing a film", kIdle);
  const auto shown = menuFollows([&] { return probe().lastAdded(); },
                                 has("|---|Also Preventing Display Sleep|Player|---|"));
  ASSERT_TRUE(player.inhibited()) << player.errors();
  ASSERT_TRUE(shown);
  EXPECT_LE(*shown, kLive);
  const std::string labels = probe().menuLabels();
  EXPECT_EQ(occurrences(labels, "|Player|"), 1U) << labels;
  EXPECT_EQ(labels.find("|Tarnwick|"), std::string::npos) << labels;
  EXPECT_TRUE(gnomeSays(kIdle, {{"org.example.Player", "Playing a film", kIdle}}));
  EXPECT_TRUE(logindHolds("idle", false));

  // GNOME draws it: under its header, which is no entry to click.
  const auto onScreen =
      shownMenu([](const std::vector<MenuEntry>& e) { return entry(e, "Player").has_value(); });
  const auto header = std::find_if(onScreen.begin(), onScreen.end(), [](const MenuEntry& e) {
    return e.label == "Also Preventing Display Sleep";
  });
  ASSERT_NE(header, onScreen.end()) << describe(onScreen);
  EXPECT_FALSE(header->sensitive);
  ASSERT_NE(header + 1, onScreen.end());
  EXPECT_EQ((header + 1)->label, "Player") << describe(onScreen);
  EXPECT_EQ(testing::countOf(onScreen, &MenuEntry::label, "Player"), 1);
  shot("menu.png");

  // Dropped: gone from the menu, on screen too.
  probe().forgetAnnouncements();
  player.drop();
  const auto gone = menuFollows([&] { return probe().lastRemoved(); }, lacks("Player"));
  ASSERT_TRUE(gone);
  EXPECT_LE(*gone, kLive);
  shownMenu([](const std::vector<MenuEntry>& e) { return !entry(e, "Player").has_value(); });
  EXPECT_TRUE(gnomeSays(kIdle));
  closeMenu();
}

// The cases below each leave the session alone for a while, as a person who went away does, with
// GNOME set to go idle and suspend soon (GnomeDesktop::kIdleDelay); each begins with a move of the
// mouse, so that the session's idle time is the case's own.
constexpr auto kIdleDelay = GnomeDesktop::kIdleDelay;
constexpr auto kSuspendDelay = GnomeDesktop::kSuspendDelay;

// Off, GNOME does what it is set to: the screen blanks, then gsd-power asks logind to suspend and
// logind lets it through.
TEST_F(InGnome, WhileItIsOffGnomeBlanksAndSuspendsTheIdleComputer) {
  startTarnwick(false, "Prevent Idle Sleep");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(gnomeSays(0));
  SleepRequests requests(buses().systemBusAddress());
  EXPECT_TRUE(testing::suspendsWhenIdle(
      requests,
      [&] {
        desktop().nudgePointer();
        const auto left = Clock::now();
        // On the way to the suspend.
        EXPECT_TRUE(desktop().waitFor([&] { return desktop().screenBlank(); },
                                      kIdleDelay + GnomeDesktop::kShieldFade + 10s))
            << "shield " << desktop().screenSaverActive() << ", displays "
            << desktop().displayPowerSaveMode() << "; " << failure();
        EXPECT_GE(Clock::now() - left, kIdleDelay - 1s);
      },
      kSuspendDelay, desktop().powerManagerPid()))
      << failure();

  // The person comes back: the screen and the icon with it.
  desktop().nudgePointer();
  EXPECT_TRUE(desktop().waitFor([&] {
    return !desktop().screenSaverActive() && desktop().displayPowerSaveMode() == 0 &&
           desktop().trayIcon(itemName()).has_value();
  })) << failure();
}

// In Prevent Idle Sleep gsd-power never suspends the idle computer (the screen may blank), and the
// person's own Suspend from the system menu reaches logind.
TEST_F(InGnome, InPreventIdleSleepTheIdleComputerStaysAwake) {
  startTarnwick(true, "Prevent Idle Sleep");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(gnomeSays(kSuspend));
  EXPECT_TRUE(logindListsItsLock("sleep"));
  const std::string heldBack(AppDelegate::kSuspendHeldBack);
  // gnome-session turns the program's inhibition into a `block` lock of its own ("user session
  // inhibited"), which the logind that knows weak locks (257) holds against the person too:
  // GNOME 48's Suspend stays refused while the program is on in this mode, whatever lock the
  // program holds, and the program says so.
  const bool suspendHeldBack = testing::logindTakesWeakLocks();
  if (suspendHeldBack) {
    EXPECT_TRUE(toolTipSays(heldBack));
  }
  SleepRequests requests(buses().systemBusAddress());
  EXPECT_TRUE(testing::staysUpWhenIdle(requests, nudge(), kSuspendDelay)) << failure();
  // By now the program has long read logind's locks.
  if (!suspendHeldBack) {
    toolTipLacks(heldBack);
  }

  EXPECT_TRUE(testing::ownSuspend(requests, suspendFromTheSystemMenu(), desktop().shellPid(),
                                  !suspendHeldBack))
      << failure();
}

// In Prevent Display Sleep the screen never blanks and the computer never suspends by itself,
// and the person's own Suspend is let through.
TEST_F(InGnome, InPreventDisplaySleepTheIdleScreenStaysOn) {
  startTarnwick(true, "Prevent Display Sleep");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(gnomeSays(kIdle));
  EXPECT_TRUE(logindListsItsLock("idle"));
  SleepRequests requests(buses().systemBusAddress());
  EXPECT_TRUE(testing::staysUpWhenIdle(requests, nudge(), std::max(kIdleDelay, kSuspendDelay)))
      << failure();
  EXPECT_FALSE(desktop().screenSaverActive()) << failure();
  EXPECT_EQ(desktop().displayPowerSaveMode(), 0) << failure();
  toolTipLacks(std::string(AppDelegate::kSuspendHeldBack));

  EXPECT_TRUE(testing::ownSuspend(requests, suspendFromTheSystemMenu(), desktop().shellPid()))
      << failure();
}

}  // namespace
}  // namespace tarnwick
