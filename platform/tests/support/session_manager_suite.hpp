// SPDX-License-Identifier: GPL-3.0-or-later

// The suites of the desktops whose session manager speaks GNOME's org.gnome.SessionManager and
// whose panel runs on an Xvfb here (Cinnamon, MATE). A user does the same there: clicks the icon,
// chooses a mode in the menu, runs the command line, and sees another program's inhibitions
// listed in the open menu; the session manager keeps the inhibitions the same way on each. What
// differs is what the rest of the desktop makes of them (a power manager's word, a lock the
// session manager takes in logind), which each suite tells in its own sessionInhibits() and
// desktopAgrees(); its tests run the steps below.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/tests/support/command_line.hpp"
#include "platform/tests/support/desktop_checks.hpp"
#include "platform/tests/support/desktop_suite.hpp"
#include "platform/tests/support/session_manager_probe.hpp"
#include "platform/tests/support/tray_user.hpp"

namespace tarnwick::testing {

template <RealDesktop Desktop, DesktopName kName>
class SessionManagerSuite : public DesktopSuite<Desktop, kName> {
  using Suite = DesktopSuite<Desktop, kName>;

 protected:
  void startTest() override {
    probe_.emplace(Suite::buses().sessionBusAddress());
    user_.emplace(Suite::buses(), Suite::desktop(), Suite::shots(), program());
  }

  void endTest() override {
    if (user_ && user_->started()) {
      EXPECT_FALSE(contains(user_->program().stderrText(), kNoTraySaid)) << user_->failure();
    }
    user_.reset();
    probe_.reset();
  }

  SessionManagerProbe& probe() { return *probe_; }
  TrayUser& user() { return *user_; }

  // True once the icon shows in the panel; and then the session's watcher says a tray shows it,
  // or the program would tell the user there is none.
  bool iconShown() {
    if (!user().waitForIcon(probe())) return false;
    EXPECT_TRUE(watcherHasAHost(Suite::buses().sessionBusAddress())) << user().failure();
    return true;
  }

  // True once the session manager says so of idleness and of suspend.
  virtual bool sessionInhibits(bool idle, bool suspend) = 0;
  // True once the rest of the desktop agrees that idleness and suspend are inhibited or not.
  virtual bool desktopAgrees(bool idle, bool suspend) = 0;

  // The icon's left click turns it on in the chosen mode and off again, as logind, the session
  // manager and the rest of the desktop say; the menu never lists the program's own inhibition.
  void clickTheIconInEitherMode() {
    user().start("Prevent Display Sleep", false);
    ASSERT_TRUE(iconShown()) << user().failure();
    user().shot("1-off.png");
    ASSERT_TRUE(sessionInhibits(false, false));
    ASSERT_TRUE(desktopAgrees(false, false)) << user().failure();
    EXPECT_TRUE(user().iconSays(false)) << user().failure();

    // A left click in either mode, the one the program starts in and the other, chosen in the
    // menu: logind's lock, the session manager's inhibition, and what the desktop makes of it. The
    // program's own inhibition is not listed as another's, nor a lock the session manager takes
    // in logind on its behalf.
    struct Mode {
      const char* lock;
      bool idle;
      std::uint32_t flag;
      const char* picture;
    };
    for (const Mode& mode : {Mode{"idle", true, kInhibitIdle, "2-on-display.png"},
                             Mode{"sleep", false, kInhibitSuspend, "3-on-system.png"}}) {
      SCOPED_TRACE(mode.lock);
      if (!mode.idle) user().chooseMode(1);
      user().leftClick();
      ASSERT_TRUE(user().logindHolds(mode.lock)) << user().failure();
      EXPECT_TRUE(user().iconSays(true)) << user().failure();
      EXPECT_TRUE(sessionInhibits(mode.idle, !mode.idle)) << user().failure();
      EXPECT_EQ(probe().flagsOf("Tarnwick"), std::vector<std::uint32_t>{mode.flag});
      EXPECT_TRUE(desktopAgrees(mode.idle, !mode.idle)) << user().failure();
      user().openMenu(5);
      EXPECT_EQ(occurrences(probe().menuLabels(), "Preventing"), 0U) << probe().menuLabels();
      user().shot(mode.picture);
      user().closeMenu();

      // Again: off, and nobody inhibits any more.
      user().leftClick();
      EXPECT_TRUE(user().logindHolds("")) << user().failure();
      EXPECT_TRUE(user().iconSays(false)) << user().failure();
      EXPECT_TRUE(sessionInhibits(false, false));
      EXPECT_TRUE(probe().flagsOf("Tarnwick").empty());
      EXPECT_TRUE(desktopAgrees(false, false)) << user().failure();
    }
  }

  // The command a keyboard shortcut runs, in the session, does what the icon's click does.
  void toggleFromTheCommandLine() {
    user().start("Prevent Display Sleep", false);
    ASSERT_TRUE(iconShown()) << user().failure();
    ASSERT_TRUE(desktopAgrees(false, false)) << user().failure();
    ASSERT_EQ(runCommandLine({"--toggle"}).status, 0);
    ASSERT_TRUE(user().logindHolds("idle")) << user().failure();
    EXPECT_TRUE(user().iconSays(true)) << user().failure();
    EXPECT_TRUE(sessionInhibits(true, false)) << user().failure();
    EXPECT_TRUE(desktopAgrees(true, false)) << user().failure();
    ASSERT_EQ(runCommandLine({"--toggle"}).status, 0);
    EXPECT_TRUE(user().logindHolds("")) << user().failure();
    EXPECT_TRUE(sessionInhibits(false, false));
    EXPECT_TRUE(desktopAgrees(false, false)) << user().failure();
    // The icon says off again: the tray is done reading the change before the program ends.
    // (xapp-sn-watcher 2.4 crashes when an item leaves while it still reads one of its changes.)
    EXPECT_TRUE(user().iconSays(false)) << user().failure();
  }

  // Other programs keeping the display and the system awake through the session manager are
  // listed in the open menu within kLive of the session manager's announcement, each once by its
  // desktop entry's name, and go as soon as they drop their inhibitions.
  void listOthersLiveOnceByName() {
    // Two applications the desktop entries know.
    const std::string applications = Suite::desktop().session().dataHome() + "/applications";
    std::ofstream(applications + "/org.example.Player.desktop")
        << "[Desktop Entry]\nType=Application\nName=Film Player\nExec=true\n";
    std::ofstream(applications + "/org.example.Backup.desktop")
        << "[Desktop Entry]\nType=Application\nName=Backup Tool\nExec=true\n";
    user().start("Prevent Display Sleep", true);
    ASSERT_TRUE(iconShown()) << user().failure();
    ASSERT_TRUE(user().logindHolds("idle")) << user().failure();
    EXPECT_TRUE(user().iconSays(true)) << user().failure();
    ASSERT_TRUE(sessionInhibits(true, false)) << user().failure();

    // The menu stays open while the others come and go.
    ASSERT_EQ(user().openMenu(5).size(), 5U);
    const auto listed = [&](const std::string& part) {
      return contains(probe().menuLabels(), part);
    };
    // How long after the session manager announced a change the open menu showed it.
    using Clock = std::chrono::steady_clock;
    Clock::time_point shown{};
    const auto lag = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(shown -
                                                                   *probe().lastAnnouncement());
    };

    // The player keeps the display awake through the session manager: listed under its desktop
    // entry's name as soon as the program refreshes after the session manager announced it.
    const std::string& address = Suite::buses().sessionBusAddress();
    SessionInhibition player(address, "org.example.Player", "Playing a film", kInhibitIdle);
    ASSERT_TRUE(probe().waitFor([&] {
      shown = Clock::now();
      return listed("Also Preventing Display Sleep|Film Player|");
    })) << probe().menuLabels()
        << user().failure();
    EXPECT_LE(lag(), kLive) << "listed " << lag().count() << " ms after it was announced";

    // A backup keeps the system from suspending: under the other header.
    SessionInhibition backup(address, "org.example.Backup", "Copying files", kInhibitSuspend);
    ASSERT_TRUE(probe().waitFor([&] {
      shown = Clock::now();
      return listed("Also Preventing System Sleep|Backup Tool|");
    })) << probe().menuLabels();
    EXPECT_LE(lag(), kLive) << "listed " << lag().count() << " ms after it was announced";

    // Each once, the program itself never, in the menu and in the session manager's list.
    const std::string labels = probe().menuLabels();
    EXPECT_EQ(occurrences(labels, "|Film Player|"), 1U) << labels;
    EXPECT_EQ(occurrences(labels, "|Backup Tool|"), 1U) << labels;
    EXPECT_EQ(occurrences(labels, "|Tarnwick|"), 0U) << labels;
    EXPECT_EQ(occurrences(labels, "Preventing"), 2U) << labels;
    // A lock the session manager takes in logind for the backup stands for it, and is not
    // listed again.
    EXPECT_TRUE(desktopAgrees(true, true)) << user().failure();
    EXPECT_EQ(occurrences(labels, "|root|"), 0U) << labels;
    EXPECT_EQ(probe().inhibitorsOf("org.example.Player").size(), 1U);
    EXPECT_EQ(probe().inhibitorsOf("org.example.Backup").size(), 1U);
    EXPECT_EQ(probe().flagsOf("Tarnwick"), std::vector<std::uint32_t>{kInhibitIdle});
    EXPECT_EQ(probe().inhibitors().size(), 3U);
    EXPECT_TRUE(sessionInhibits(true, true));
    // A menu GTK shows keeps its size while entries come; opened again it shows them all: two
    // headers and two applications more.
    user().closeMenu();
    EXPECT_EQ(user().openMenu(9).size(), 9U);
    user().shot("4-menu-with-others.png");

    // Dropped, they go from the open menu.
    player.drop();
    EXPECT_TRUE(probe().waitFor([&] {
      shown = Clock::now();
      return !listed("Film Player");
    })) << probe().menuLabels();
    EXPECT_LE(lag(), kLive) << "gone " << lag().count() << " ms after it was announced";
    backup.drop();
    EXPECT_TRUE(probe().waitFor([&] {
      shown = Clock::now();
      return !listed("Preventing");
    })) << probe().menuLabels();
    EXPECT_LE(lag(), kLive) << "gone " << lag().count() << " ms after it was announced";
    user().closeMenu();
    EXPECT_EQ(user().openMenu(5).size(), 5U);
    user().closeMenu();
    EXPECT_TRUE(sessionInhibits(true, false));
    EXPECT_TRUE(desktopAgrees(true, false)) << user().failure();
    EXPECT_EQ(probe().inhibitors().size(), 1U);
  }

 private:
  std::optional<SessionManagerProbe> probe_;
  std::optional<TrayUser> user_;
};

}  // namespace tarnwick::testing
