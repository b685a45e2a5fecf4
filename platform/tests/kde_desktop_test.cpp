// SPDX-License-Identifier: GPL-3.0-or-later

// The program in the real KDE Plasma desktop (5.27 on Debian 12, 6.3 on Debian 13), used as a
// user uses it: plasmashell's system tray shows its icon, a left click turns prevention on and
// off, a right click opens the menu Plasma draws from it; PowerDevil, which decides whether the
// screen blanks or the machine suspends, is asked what it holds; another program keeping the
// display or the system awake through KDE's own doors is listed in the program's menu while it
// is open.
//
// The desktop starts once for all the tests (platform/tests/support/desktop_suite.hpp); each test
// starts the program afresh. PowerDevil shows an inhibition about five seconds after it is taken,
// so the tests wait for its announcements, never for a time.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tests/support/command_line.hpp"
#include "platform/tests/support/desktop_suite.hpp"
#include "platform/tests/support/idle_checks.hpp"
#include "platform/tests/support/kde_desktop.hpp"
#include "platform/tests/support/sleep_requests.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::contains;
using testing::entriesNamed;
using testing::HeldInhibitor;
using testing::KdeDesktop;
using testing::kLive;
using testing::PlasmaInhibition;
using testing::PlasmaProbe;
using testing::Rect;
using testing::SleepRequests;
using testing::Subprocess;
using Clock = std::chrono::steady_clock;
using Button = KdeDesktop::Button;

constexpr std::uint32_t kSystem = PlasmaProbe::kInterruptSession;
constexpr std::uint32_t kDisplay = PlasmaProbe::kChangeScreenSettings;
// PowerDevil shows an inhibition 4.7-5.25 s after it is taken; by this long after, every one
// taken at the same moment has shown.
constexpr auto kAllShown = 7s;

std::string text(const std::vector<PlasmaInhibition>& list) {
  std::string out;
  for (const auto& entry : list) out += "(" + entry.application + ", " + entry.reason + ") ";
  return out.empty() ? "(none)" : out;
}

// logind's locks, for failure messages.
std::string locks(const std::vector<testing::Inhibitor>& list) {
  std::string out;
  for (const auto& lock : list) {
    out += "(" + lock.what + ", " + lock.who + ", " + lock.mode + ", pid " +
           std::to_string(lock.pid) + ") ";
  }
  return out.empty() ? "(none)" : out;
}

// How many of PowerDevil's inhibitions are `application`'s.
long countOf(const std::vector<PlasmaInhibition>& list, const std::string& application) {
  return testing::countOf(list, &PlasmaInhibition::application, application);
}

class InPlasma : public testing::DesktopSuite<KdeDesktop, "KDE"> {
 protected:
  void startTest() override {
    probe_.emplace(buses().sessionBusAddress());
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = std::filesystem::path(buses().directory()) / test->name();
    std::filesystem::create_directories(folder_ / "config/tarnwick");
    std::filesystem::create_directories(folder_ / "data/applications");
    // The other programs of these tests, as the program finds them by their names.
    std::ofstream(folder_ / "data/applications/org.example.FilmPlayer.desktop")
        << "[Desktop Entry]\nType=Application\nName=Film Player\nExec=film-player\n"
           "Icon=video-player\n";
    std::ofstream(folder_ / "data/applications/org.example.Backup.desktop")
        << "[Desktop Entry]\nType=Application\nName=Backup\nExec=backup\nIcon=backup\n";
  }

  void endTest() override {
    if (!probe_) return;
    if (!desktop().popups().empty()) {
      desktop().key("Escape");
      EXPECT_TRUE(desktop().waitFor([&] { return desktop().popups().empty(); }))
          << "a menu stays open";
    }
    if (tarnwick_) {
      EXPECT_FALSE(testing::contains(tarnwick_->stderrText(), testing::kNoTraySaid)) << failure();
      tarnwick_->terminate(5000ms);
      EXPECT_TRUE(desktop().waitFor([&] { return desktop().trayIcons().empty(); }))
          << "the icon stays in the tray after the program ended";
      tarnwick_.reset();
    }
    // Nothing of this test stays with PowerDevil for the next one.
    EXPECT_TRUE(probe().waitFor([&] {
      return !probe().hasInhibition(kSystem) && !probe().hasInhibition(kDisplay);
    })) << text(probe().listInhibitions());
    probe_.reset();
  }

  PlasmaProbe& probe() { return *probe_; }

  // Starts the program with its key file saying `enabled` and `mode`, and waits for its icon in
  // the tray.
  void startTarnwick(bool enabled, const std::string& mode) {
    std::ofstream(folder_ / "config/tarnwick/tarnwick.conf")
        << "[Tarnwick]\nenabled=" << (enabled ? "true" : "false") << "\nmode=" << mode << "\n";
    started_ = Clock::now();
    const std::string data = (folder_ / "data").string();
    tarnwick_ =
        desktop().start({testing::program()}, {{"XDG_CONFIG_HOME", (folder_ / "config").string()},
                                               {"XDG_DATA_HOME", data},
                                               {"XDG_DATA_DIRS", data}});
    tarnwick_->closeStdin();
    EXPECT_TRUE(probe().followItem(tarnwick_->pid())) << failure();
    std::vector<Rect> icons;
    // An icon, whole: a few pixels each way at least, and no taller than the panel.
    const bool shown = desktop().waitFor([&] {
      icons = desktop().trayIcons();
      return icons.size() == 1 && icons[0].height >= 12 && icons[0].width >= 8 &&
             icons[0].height <= 40;
    });
    EXPECT_TRUE(shown) << icons.size() << " icons in the tray; " << failure();
    // The tray that draws it says so, or the program would tell the user there is none.
    EXPECT_TRUE(testing::watcherHasAHost(buses().sessionBusAddress())) << failure();
  }

  Rect icon() {
    const auto icons = desktop().trayIcons();
    EXPECT_EQ(icons.size(), 1U) << failure();
    return icons.empty() ? Rect{} : icons.front();
  }

  void clickIcon(Button button) {
    const Rect at = icon();
    desktop().click(at.centreX(), at.centreY(), button);
  }

  // Waits for the screen to show `count` menus, the last with `entries` entries; returns those.
  std::vector<Rect> waitForMenu(std::size_t count, std::size_t entries) {
    std::vector<Rect> found;
    const bool shown = desktop().waitFor([&] {
      const auto menus = desktop().popups();
      if (menus.size() != count) return false;
      found = desktop().entries(menus.back());
      return found.size() == entries;
    });
    EXPECT_TRUE(shown) << "found " << found.size() << " entries; " << failure();
    return found;
  }

  bool logindHolds(const std::string& what) {
    return testing::logindHolds(buses(), tarnwick().pid(), what);
  }

  // PowerDevil's list once every inhibition taken by `since` has had time to show, waiting on
  // its announcements: false (and the list in `list`) if the program shows more than once
  // meanwhile.
  bool listedAtMostOnce(Clock::time_point since, std::vector<PlasmaInhibition>& list) {
    const bool twice = probe().waitUntil(
        [&] {
          list = probe().listInhibitions();
          return countOf(list, "Tarnwick") > 1;
        },
        since + kAllShown);
    return !twice;
  }

  // The time of PowerDevil's first announcement after the `seen`th one that satisfies `pred`.
  std::optional<Clock::time_point> announcement(
      std::size_t seen, const std::function<bool(const PlasmaProbe::InhibitionsChange&)>& pred) {
    std::optional<Clock::time_point> at;
    probe().waitFor(
        [&] {
          const auto& changes = probe().inhibitionsChanges();
          for (std::size_t i = seen; i < changes.size(); ++i) {
            if (pred(changes[i])) {
              at = changes[i].at;
              return true;
            }
          }
          return false;
        },
        10s);
    return at;
  }

  // Waits for the open menu to satisfy `pred` within kLive of `announced`; if it does not, how
  // long it took after all (or that it never did), for the failure message.
  ::testing::AssertionResult menuFollows(Clock::time_point announced,
                                         const std::function<bool(const std::string&)>& pred,
                                         const std::string& what) {
    std::string menu;
    const auto check = [&] {
      menu = probe().menu();
      return pred(menu);
    };
    if (probe().waitUntil(check, announced + kLive)) return ::testing::AssertionSuccess();
    const bool late = probe().waitUntil(check, announced + 5s);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - announced);
    return ::testing::AssertionFailure()
           << "the open menu did not " << what << " within " << kLive.count()
           << " ms of PowerDevil's InhibitionsChanged: "
           << (late ? "it did after " + std::to_string(took.count()) + " ms"
                    : std::string("not even 5 s after"))
           << "; the menu: " << menu << "\nPowerDevil lists " << text(probe().listInhibitions())
           << "\n"
           << failure();
  }

  // Another program taking an inhibition through `door` ("screensaver" or "power") of the
  // desktop, in the desktop's session; it holds it until its standard input closes.
  std::unique_ptr<Subprocess> inhibitor(const std::string& door, const std::string& application,
                                        const std::string& reason) {
    auto helper = desktop().start({KDE_INHIBIT, door, application, reason});
    std::string line;
    EXPECT_TRUE(helper->waitForStdoutLine(line, 10s) && line.starts_with("ready"))
        << helper->stderrText();
    return helper;
  }

  // Input, as a person's hand on the mouse gives it: the pointer moves a pixel, beside where
  // clicks park it. The desktop's idle time, which PowerDevil reads through KIdleTime (the X
  // server's IDLETIME counter), starts again from here.
  void nudge() {
    nudgedLeft_ = !nudgedLeft_;
    testing::XvfbScreen& screen = desktop().screen();
    screen.hover(screen.width() - (nudgedLeft_ ? 2 : 1), screen.height() / 2);
  }

  // With the program on in `mode` (which PowerDevil shows as `kept`), and no input for twice
  // PowerDevil's idle time: PowerDevil asks logind for no suspend. Then the person's own
  // Suspend, through PowerDevil's suspend action: logind lets it through.
  void staysUpAndItsOwnSuspendWorks(const std::string& mode, const std::string& lock,
                                    std::uint32_t kept) {
    SleepRequests requests(buses().systemBusAddress());
    // Idle from the program's start on: PowerDevil must not suspend before it goes by the
    // program's inhibition either.
    nudge();
    const std::size_t from = requests.requests().size();
    startTarnwick(true, mode);
    ASSERT_TRUE(logindHolds(lock)) << failure();
    ASSERT_TRUE(probe().waitFor([&] { return probe().hasInhibition(kept); }))
        << "PowerDevil does not go by the program; it lists " << text(probe().listInhibitions());
    requests.serveFor(0ms);
    EXPECT_EQ(requests.requests().size(), from)
        << "asked to sleep before PowerDevil went by the program: "
        << testing::describeRequests(requests, from);
    EXPECT_TRUE(testing::staysUpWhenIdle(
        requests, [&] { nudge(); }, KdeDesktop::kIdleSuspend))
        << failure();
    EXPECT_TRUE(probe().hasInhibition(kept)) << text(probe().listInhibitions());
    // Whatever it holds to keep the machine up, PowerDevil lists it once, and its menu never
    // names the program among the others.
    EXPECT_LE(countOf(probe().listInhibitions(), "Tarnwick"), 1) << text(probe().listInhibitions());
    const std::string menu = probe().menu();
    EXPECT_EQ(entriesNamed(menu, "Tarnwick"), 0) << menu;
    EXPECT_TRUE(testing::ownSuspend(
        requests, [&] { probe().suspendToRam(); }, desktop().pidOf("powerdevil")))
        << "the person's own Suspend while the program is on; logind holds "
        << locks(buses().listInhibitors());
  }

  std::filesystem::path folder_;
  Clock::time_point started_;

 private:
  bool nudgedLeft_ = false;
  std::optional<PlasmaProbe> probe_;
};

// At a login the program may start before plasmashell. kded's watcher, there first, says a host
// is registered from its start and never announces one (its host registration is a no-op), so
// the program counts the tray as there from the start and never tells the user there is none.
TEST_F(InPlasma, ItsWatcherSaysATrayIsThereBeforeTheTrayComes) {
  EXPECT_TRUE(desktop().watcherHadAHostBeforeTheTray());
}

TEST_F(InPlasma, ShowsInTheTrayAndItsLeftClickKeepsTheDisplayOn) {
  startTarnwick(false, "Prevent Display Sleep");
  shot("1-tray.png");
  // PowerDevil goes by logind's locks for the session with a seat that it runs in; the program
  // and the tray are in that session too, as on a desktop someone logged in to.
  for (const auto& [name, pid] : {std::pair{"powerdevil", desktop().pidOf("powerdevil")},
                                  std::pair{"plasmashell", desktop().pidOf("plasmashell")},
                                  std::pair{"the program", tarnwick().pid()}}) {
    const auto where = buses().sessionOf(pid);
    ASSERT_TRUE(where) << name << " is in no logind session";
    EXPECT_EQ(where->id, buses().sessionId()) << name;
    EXPECT_EQ(where->seat, "seat0") << name;
    EXPECT_TRUE(where->active) << name;
  }
  EXPECT_FALSE(probe().hasInhibition(kDisplay));

  // Plasma's left click activates the item: on.
  const auto clicked = Clock::now();
  clickIcon(Button::left);
  ASSERT_TRUE(logindHolds("idle")) << failure();
  EXPECT_TRUE(probe().waitFor([&] { return probe().hasInhibition(kDisplay); }))
      << "PowerDevil does not keep the display on; it lists " << text(probe().listInhibitions());
  std::vector<PlasmaInhibition> list;
  EXPECT_TRUE(listedAtMostOnce(clicked, list))
      << "PowerDevil lists the program more than once: " << text(list);
  EXPECT_LE(countOf(list, "Tarnwick"), 1) << text(list);

  // And off again.
  clickIcon(Button::left);
  ASSERT_TRUE(logindHolds("")) << failure();
  EXPECT_TRUE(probe().waitFor([&] {
    return !probe().hasInhibition(kDisplay) && !probe().hasInhibition(kSystem);
  })) << "PowerDevil still holds: "
      << text(probe().listInhibitions());
  EXPECT_EQ(countOf(probe().listInhibitions(), "Tarnwick"), 0);
}

// The command a keyboard shortcut runs, in the session: what the icon's click does.
TEST_F(InPlasma, ItsCommandLineTogglesItInTheSession) {
  startTarnwick(false, "Prevent Display Sleep");
  ASSERT_EQ(testing::runCommandLine({"--toggle"}).status, 0);
  ASSERT_TRUE(logindHolds("idle")) << failure();
  EXPECT_TRUE(probe().waitFor([&] { return probe().hasInhibition(kDisplay); }))
      << text(probe().listInhibitions());
  ASSERT_EQ(testing::runCommandLine({"--toggle"}).status, 0);
  ASSERT_TRUE(logindHolds("")) << failure();
  EXPECT_TRUE(probe().waitFor([&] { return !probe().hasInhibition(kDisplay); }))
      << text(probe().listInhibitions());
}

TEST_F(InPlasma, ItsMenuInPlasmaChoosesIdleSleepAndPowerDevilKeepsTheSystemUp) {
  startTarnwick(false, "Prevent Display Sleep");

  // The right click: Plasma asks the program and draws its menu. Prevent Sleep, Start at Login,
  // Mode, Check for Updates… and Quit; Mode opens the two modes.
  clickIcon(Button::right);
  auto entries = waitForMenu(1, 5);
  ASSERT_EQ(entries.size(), 5U);
  shot("2-menu.png");
  desktop().click(entries[2].centreX(), entries[2].centreY(), Button::left,
                  KdeDesktop::Pointer::stays);
  const auto modes = waitForMenu(2, 2);
  ASSERT_EQ(modes.size(), 2U);
  shot("3-modes.png");
  desktop().click(modes[1].centreX(), modes[1].centreY());
  EXPECT_TRUE(desktop().waitFor([&] { return desktop().popups().empty(); })) << failure();

  const auto clicked = Clock::now();
  clickIcon(Button::left);
  ASSERT_TRUE(logindHolds("sleep")) << failure();
  EXPECT_TRUE(probe().waitFor([&] { return probe().hasInhibition(kSystem); }))
      << "PowerDevil does not keep the system up; it lists " << text(probe().listInhibitions());
  std::vector<PlasmaInhibition> list;
  EXPECT_TRUE(listedAtMostOnce(clicked, list))
      << "PowerDevil lists the program more than once: " << text(list);
  EXPECT_LE(countOf(list, "Tarnwick"), 1) << text(list);
  // Idle sleep only: the display may still blank.
  EXPECT_FALSE(probe().hasInhibition(kDisplay)) << text(list);

  clickIcon(Button::left);
  ASSERT_TRUE(logindHolds("")) << failure();
  EXPECT_TRUE(probe().waitFor([&] { return !probe().hasInhibition(kSystem); }))
      << "PowerDevil still holds: " << text(probe().listInhibitions());
}

// The program on a Plasma desktop holds logind's lock alone; PowerDevil must honour it in
// either mode. This checks PowerDevil itself, with a lock like the program's.
TEST_F(InPlasma, PowerDevilHonoursLogindsLockAloneInEitherMode) {
  {
    HeldInhibitor display("idle", "Presenter", "Showing slides", "block");
    EXPECT_TRUE(probe().waitFor([&] { return probe().hasInhibition(kDisplay); }))
        << "PowerDevil does not keep the display on for logind's idle lock alone: display mode "
           "needs another inhibition beside it; PowerDevil lists "
        << text(probe().listInhibitions());
    display.release();
    EXPECT_TRUE(probe().waitFor([&] { return !probe().hasInhibition(kDisplay); }));
  }
  {
    HeldInhibitor system("sleep", "Backup", "Copying files", "block");
    EXPECT_TRUE(probe().waitFor([&] { return probe().hasInhibition(kSystem); }))
        << "PowerDevil does not keep the system up for logind's sleep lock alone: idle sleep "
           "mode needs another inhibition beside it; PowerDevil lists "
        << text(probe().listInhibitions());
    EXPECT_FALSE(probe().hasInhibition(kDisplay));
    system.release();
    EXPECT_TRUE(probe().waitFor([&] { return !probe().hasInhibition(kSystem); }));
  }
}

TEST_F(InPlasma, ListsAProgramKeepingTheDisplayOnThroughPlasmaLive) {
  startTarnwick(false, "Prevent Display Sleep");
  clickIcon(Button::right);
  ASSERT_EQ(waitForMenu(1, 5).size(), 5U);
  const Rect opened = desktop().popups().front();

  // A film player keeps the screen on through org.freedesktop.ScreenSaver (ksmserver, which
  // hands it to PowerDevil).
  std::size_t seen = probe().inhibitionsChanges().size();
  auto player = inhibitor("screensaver", "Film Player", "Playing a film");
  const auto added = announcement(seen, [](const PlasmaProbe::InhibitionsChange& change) {
    return std::find(change.added.begin(), change.added.end(),
                     PlasmaInhibition{"Film Player", "Playing a film"}) != change.added.end();
  });
  ASSERT_TRUE(added) << "PowerDevil never listed the film player: "
                     << text(probe().listInhibitions());
  const auto listed = menuFollows(
      *added,
      [](const std::string& shown) {
        return contains(shown, "|---|Other Apps Preventing Display Sleep|Film Player|");
      },
      "list the film player under Other Apps Preventing Display Sleep");
  EXPECT_TRUE(listed);
  if (listed) {
    // Plasma redraws the open menu with the header and the player: it grows downwards, past the
    // screen's edge if need be.
    EXPECT_TRUE(desktop().waitFor([&] {
      const auto menus = desktop().popups();
      return menus.size() == 1 && menus[0].height > opened.height;
    })) << failure();
    // Opened again, it is laid out whole: the two between Prevent Sleep and Start at Login.
    desktop().key("Escape");
    EXPECT_TRUE(desktop().waitFor([&] { return desktop().popups().empty(); })) << failure();
    clickIcon(Button::right);
    EXPECT_EQ(waitForMenu(1, 7).size(), 7U);
  }
  shot("4-menu-film-player.png");
  const std::string menu = probe().menu();
  EXPECT_EQ(entriesNamed(menu, "Film Player"), 1) << menu;
  EXPECT_EQ(countOf(probe().listInhibitions(), "Film Player"), 1)
      << text(probe().listInhibitions());

  // The film ends: gone from the open menu as soon as PowerDevil says so.
  seen = probe().inhibitionsChanges().size();
  player->closeStdin();
  EXPECT_EQ(player->waitExit(10s), 0) << player->stderrText();
  const auto removed = announcement(seen, [](const PlasmaProbe::InhibitionsChange& change) {
    return std::find(change.removed.begin(), change.removed.end(), "Film Player") !=
           change.removed.end();
  });
  ASSERT_TRUE(removed) << "PowerDevil still lists the film player: "
                       << text(probe().listInhibitions());
  EXPECT_TRUE(menuFollows(
      *removed, [](const std::string& shown) { return !contains(shown, "Film Player"); },
      "drop the film player"));
}

// While the program keeps the display on itself, PowerDevil says the screen is kept on; a
// backup beside it still only keeps the system up.
TEST_F(InPlasma, ListsAProgramKeepingTheSystemUpThroughPlasmaLiveBesideItsOwnInhibition) {
  startTarnwick(true, "Prevent Display Sleep");
  ASSERT_TRUE(logindHolds("idle")) << failure();
  clickIcon(Button::right);
  ASSERT_EQ(waitForMenu(1, 5).size(), 5U);
  const Rect opened = desktop().popups().front();

  // A backup keeps the system up through org.freedesktop.PowerManagement.Inhibit (PowerDevil).
  std::size_t seen = probe().inhibitionsChanges().size();
  auto backup = inhibitor("power", "Backup", "Copying files");
  const auto added = announcement(seen, [](const PlasmaProbe::InhibitionsChange& change) {
    return std::find(change.added.begin(), change.added.end(),
                     PlasmaInhibition{"Backup", "Copying files"}) != change.added.end();
  });
  ASSERT_TRUE(added) << "PowerDevil never listed the backup: " << text(probe().listInhibitions());
  EXPECT_TRUE(menuFollows(
      *added,
      [](const std::string& shown) {
        return contains(shown, "|---|Also Preventing System Sleep|Backup|");
      },
      "list the backup under Also Preventing System Sleep"));
  // The picture once Plasma has redrawn the open menu with the header and the backup.
  (void)desktop().waitFor([&] {
    const auto menus = desktop().popups();
    return menus.size() == 1 && menus[0].height > opened.height;
  });
  shot("5-menu-backup.png");

  // Listed once, under the one header, and never the program itself: not in its menu, and once
  // at most by PowerDevil.
  const std::string menu = probe().menu();
  EXPECT_EQ(entriesNamed(menu, "Backup"), 1) << menu;
  EXPECT_FALSE(contains(menu, "Display Sleep|Backup|")) << menu;
  EXPECT_EQ(entriesNamed(menu, "Tarnwick"), 0) << menu;
  std::vector<PlasmaInhibition> list;
  EXPECT_TRUE(listedAtMostOnce(started_, list))
      << "PowerDevil lists the program more than once: " << text(list);
  EXPECT_EQ(countOf(list, "Backup"), 1) << text(list);

  seen = probe().inhibitionsChanges().size();
  backup->closeStdin();
  EXPECT_EQ(backup->waitExit(10s), 0) << backup->stderrText();
  const auto removed = announcement(seen, [](const PlasmaProbe::InhibitionsChange& change) {
    return std::find(change.removed.begin(), change.removed.end(), "Backup") !=
           change.removed.end();
  });
  ASSERT_TRUE(removed) << "PowerDevil still lists the backup: " << text(probe().listInhibitions());
  EXPECT_TRUE(menuFollows(
      *removed, [](const std::string& shown) { return !contains(shown, "Backup|"); },
      "drop the backup"));
}

// While the program keeps the display on itself, PowerDevil's HasInhibition says yes whatever
// else comes, and its list names no kinds: a film player's screen inhibition is still listed as
// keeping the display on, a backup's as keeping the system up.
TEST_F(InPlasma, ListsOtherProgramsUnderWhatTheyKeepAwakeWhileItKeepsTheDisplayOn) {
  startTarnwick(true, "Prevent Display Sleep");
  ASSERT_TRUE(logindHolds("idle")) << failure();
  // PowerDevil goes by the program's lock before the others come.
  ASSERT_TRUE(probe().waitFor([&] { return countOf(probe().listInhibitions(), "Tarnwick") == 1; }))
      << text(probe().listInhibitions());
  clickIcon(Button::right);
  ASSERT_EQ(waitForMenu(1, 5).size(), 5U);

  const std::size_t seen = probe().inhibitionsChanges().size();
  auto player = inhibitor("screensaver", "Film Player", "Playing a film");
  auto backup = inhibitor("power", "Backup", "Copying files");
  const auto added = [&](const std::string& application) {
    return announcement(seen, [&](const PlasmaProbe::InhibitionsChange& change) {
      return std::any_of(change.added.begin(), change.added.end(),
                         [&](const PlasmaInhibition& i) { return i.application == application; });
    });
  };
  const auto filmShown = added("Film Player");
  const auto backupShown = added("Backup");
  const auto both =
      filmShown && backupShown ? std::optional(std::max(*filmShown, *backupShown)) : std::nullopt;
  ASSERT_TRUE(both) << "PowerDevil did not list both: " << text(probe().listInhibitions());
  EXPECT_TRUE(menuFollows(
      *both,
      [](const std::string& menu) {
        return contains(menu, "|---|Also Preventing Display Sleep|Film Player|") &&
               contains(menu, "|---|Also Preventing System Sleep|Backup|");
      },
      "list the film player under Display Sleep and the backup under System Sleep"));
  // Opened again, laid out whole: the picture of the menu with other programs in it.
  desktop().key("Escape");
  EXPECT_TRUE(desktop().waitFor([&] { return desktop().popups().empty(); })) << failure();
  clickIcon(Button::right);
  EXPECT_EQ(waitForMenu(1, 9).size(), 9U);
  shot("6-menu-beside-its-own.png");
  const std::string menu = probe().menu();
  EXPECT_EQ(entriesNamed(menu, "Film Player"), 1) << menu;
  EXPECT_EQ(entriesNamed(menu, "Backup"), 1) << menu;
  player->closeStdin();
  backup->closeStdin();
  EXPECT_EQ(player->waitExit(10s), 0) << player->stderrText();
  EXPECT_EQ(backup->waitExit(10s), 0) << backup->stderrText();
}

// Another program's weak lock (logind 257 on): PowerDevil neither honours nor lists it, and nor
// does the program. logind 252 takes none.
TEST_F(InPlasma, DoesNotListAnotherProgramsWeakIdleLock) {
  startTarnwick(false, "Prevent Display Sleep");
  std::optional<HeldInhibitor> weak;
  try {
    weak.emplace("idle", "Weak Holder", "weak lock test", "block-weak");
  } catch (const std::runtime_error& refused) {
    EXPECT_THAT(refused.what(), ::testing::HasSubstr("block-weak"));
  }
  // A lock that holds beside it, to wait for: by the time PowerDevil lists it, it has gone by
  // every lock of logind.
  const std::size_t seen = probe().inhibitionsChanges().size();
  HeldInhibitor presenter("idle", "Presenter", "Showing slides", "block");
  ASSERT_TRUE(announcement(seen, [](const PlasmaProbe::InhibitionsChange& change) {
    return std::find(change.added.begin(), change.added.end(),
                     PlasmaInhibition{"Presenter", "Showing slides"}) != change.added.end();
  })) << text(probe().listInhibitions());
  EXPECT_EQ(countOf(probe().listInhibitions(), "Weak Holder"), 0)
      << text(probe().listInhibitions());
  clickIcon(Button::right);
  ASSERT_EQ(waitForMenu(1, 7).size(), 7U);
  std::string menu = probe().menu();
  EXPECT_TRUE(contains(menu, "|---|Other Apps Preventing Display Sleep|Presenter|")) << menu;
  EXPECT_FALSE(contains(menu, "Weak Holder")) << menu;

  // Alone, it keeps nothing awake either.
  presenter.release();
  EXPECT_TRUE(probe().waitFor([&] { return !probe().hasInhibition(kDisplay); }))
      << text(probe().listInhibitions());
  EXPECT_TRUE(probe().waitFor([&] { return !contains(probe().menu(), "Presenter"); }))
      << probe().menu();
  menu = probe().menu();
  EXPECT_FALSE(contains(menu, "Weak Holder")) << menu;
  EXPECT_FALSE(probe().hasInhibition(kSystem)) << text(probe().listInhibitions());
}

// What the modes mean to the person, by what PowerDevil does with an idle machine: the
// desktop's idle suspend as usual while the program is off; none in either mode, while the
// person's own Suspend still goes through. Each case starts the idle time afresh with input, so
// each wait is a real idle time of the desktop's.
TEST_F(InPlasma, WhileItIsOffPowerDevilSuspendsTheIdleMachine) {
  SleepRequests requests(buses().systemBusAddress());
  startTarnwick(false, "Prevent Idle Sleep");
  EXPECT_TRUE(testing::suspendsWhenIdle(
      requests, [&] { nudge(); }, KdeDesktop::kIdleSuspend, desktop().pidOf("powerdevil")))
      << "logind holds " << locks(buses().listInhibitors()) << "\n"
      << failure();
}

TEST_F(InPlasma, PreventIdleSleepKeepsTheIdleMachineUpAndItsOwnSuspendStillWorks) {
  staysUpAndItsOwnSuspendWorks("Prevent Idle Sleep", "sleep", kSystem);
}

// PowerDevil turns the display off through the X server's DPMS, which Xvfb has not: it loads
// no display-off action here, so there is no blanking to see. What it would go by is its word
// that the screen's settings are inhibited, which holds throughout.
TEST_F(InPlasma, PreventDisplaySleepKeepsTheDisplayOnAndTheMachineUpAndItsOwnSuspendStillWorks) {
  staysUpAndItsOwnSuspendWorks("Prevent Display Sleep", "idle", kDisplay);
}

}  // namespace
}  // namespace tarnwick
