// The program in the real Cinnamon 5.6 desktop: the shell's panel with its status applet and
// xapp-sn-watcher under Xvfb, cinnamon-session and csd-power on the private session bus, the real
// logind on the private system bus (platform/tests/support/cinnamon_desktop.hpp). The desktop
// starts once for all tests; each test runs the program afresh. Clicks are xdotool's; the menu is
// read on screen and through dbusmenu. Screenshots go to the build folder. TARNWICK_PROGRAM names
// another build of the program to test, such as an installed one.
//
// Cinnamon's session manager owns org.gnome.SessionManager and has GNOME's InhibitedActions; for
// the inhibitions of suspend it keeps it holds a logind lock of its own ("shutdown:sleep", "user
// session inhibited"). csd-power asks it IsInhibited when the session goes idle, and says
// nothing of it on the bus.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/tests/support/cinnamon_desktop.hpp"
#include "platform/tests/support/command_line.hpp"
#include "platform/tests/support/session_manager_probe.hpp"
#include "platform/tests/support/tray_user.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::CinnamonDesktop;
using testing::PrivateBuses;
using testing::SessionInhibition;
using testing::SessionManagerProbe;
using testing::TrayUser;
using Clock = std::chrono::steady_clock;
using Inhibitors = std::vector<testing::Inhibitor>;

std::string program() {
  const char* other = std::getenv("TARNWICK_PROGRAM");
  return other != nullptr && *other != '\0' ? other : TARNWICK_BINARY;
}

// How soon the open menu follows the session manager's announcement of a change: the program
// gathers the changes of half a second after the first of a burst into one refresh, and its
// loop's timer keeps sd-event's default accuracy of a quarter of a second, so the refresh comes
// 0.5 to 0.75 s after the change; reading the lists and the menu again took up to 0.07 s more
// here (0.51 to 0.82 s in all).
constexpr auto kLive = 1000ms;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

class OnCinnamon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto reason = PrivateBuses::unavailableReason()) {
      unavailable_ = *reason;
      return;
    }
    if (auto reason = CinnamonDesktop::unavailableReason()) {
      unavailable_ = *reason;
      return;
    }
    try {
      buses_ = std::make_unique<PrivateBuses>();
      desktop_ = std::make_unique<CinnamonDesktop>(*buses_, buses_->directory() + "/cinnamon");
    } catch (const std::exception& e) {
      broken_ = e.what();
    }
  }

  static void TearDownTestSuite() {
    desktop_.reset();
    buses_.reset();
  }

  void SetUp() override {
    if (unavailable_) GTEST_SKIP() << *unavailable_;
    ASSERT_FALSE(broken_) << "Cinnamon did not start: " << *broken_;
    probe_ = std::make_unique<SessionManagerProbe>(buses_->sessionBusAddress());
    user_ = std::make_unique<TrayUser>(*buses_, *desktop_, kShots, program());
  }

  void TearDown() override {
    user_.reset();
    probe_.reset();
  }

  static CinnamonDesktop& desktop() { return *desktop_; }
  static PrivateBuses& buses() { return *buses_; }
  SessionManagerProbe& probe() { return *probe_; }
  TrayUser& user() { return *user_; }

  // True once the session manager says so of idleness and of suspend, in InhibitedActions and
  // IsInhibited alike.
  bool sessionInhibits(bool idle, bool suspend) {
    const std::uint32_t actions =
        (idle ? testing::kInhibitIdle : 0U) | (suspend ? testing::kInhibitSuspend : 0U);
    return probe().waitFor([&] {
      return probe().inhibitedActions() == actions &&
             probe().isInhibited(testing::kInhibitIdle) == idle &&
             probe().isInhibited(testing::kInhibitSuspend) == suspend;
    });
  }

  // True once the session manager's own logind lock for the session's suspend inhibitions is
  // there (or gone).
  bool sessionManagerLocks(bool held) {
    const auto pid = static_cast<std::uint32_t>(desktop().sessionManagerPid());
    return buses().waitForInhibitors([&](const Inhibitors& list) {
      const auto locks = std::count_if(list.begin(), list.end(), [&](const auto& i) {
        return i.pid == pid && i.why == "user session inhibited" && i.mode == "block" &&
               i.what.find("sleep") != std::string::npos;
      });
      return locks == (held ? 1 : 0);
    });
  }

  // The program's inhibitions in the session manager's list, by their flags.
  std::vector<std::uint32_t> flagsOfTarnwick() {
    std::vector<std::uint32_t> flags;
    for (const auto& inhibitor : probe().inhibitorsOf("Tarnwick")) flags.push_back(inhibitor.flags);
    return flags;
  }

  static constexpr const char* kShots = TARNWICK_SCREENSHOTS "/cinnamon";

 private:
  static inline std::optional<std::string> unavailable_;
  static inline std::optional<std::string> broken_;
  static inline std::unique_ptr<PrivateBuses> buses_;
  static inline std::unique_ptr<CinnamonDesktop> desktop_;
  std::unique_ptr<SessionManagerProbe> probe_;
  std::unique_ptr<TrayUser> user_;
};

TEST_F(OnCinnamon, TheIconsClickKeepsTheDisplayOrTheSystemAwakeAsTheDesktopSays) {
  user().start("Prevent Display Sleep", false);
  ASSERT_TRUE(user().waitForIcon(probe())) << user().failure();
  user().shot("1-off.png");
  ASSERT_TRUE(sessionInhibits(false, false));

  // A left click: logind's idle lock and the session manager's idle inhibition. The program's
  // own inhibition is not listed as another's.
  user().leftClick();
  ASSERT_TRUE(user().logindHolds("idle")) << user().failure();
  EXPECT_TRUE(sessionInhibits(true, false)) << user().failure();
  EXPECT_EQ(flagsOfTarnwick(), std::vector<std::uint32_t>{testing::kInhibitIdle});
  EXPECT_TRUE(sessionManagerLocks(false));
  auto entries = user().openMenu(5);
  EXPECT_EQ(count(probe().menuLabels(), "Preventing"), 0U) << probe().menuLabels();
  user().shot("2-on-display.png");
  user().closeMenu();

  // Again: off, and nobody inhibits any more.
  user().leftClick();
  EXPECT_TRUE(user().logindHolds("")) << user().failure();
  EXPECT_TRUE(sessionInhibits(false, false));
  EXPECT_TRUE(flagsOfTarnwick().empty());
  EXPECT_TRUE(sessionManagerLocks(false));

  // The other mode, chosen in the menu; then on: suspend is inhibited, idleness is not, and the
  // session manager locks logind on the program's behalf; the menu does not list that lock.
  user().chooseMode(1);
  user().leftClick();
  ASSERT_TRUE(user().logindHolds("sleep")) << user().failure();
  EXPECT_TRUE(sessionInhibits(false, true)) << user().failure();
  EXPECT_EQ(flagsOfTarnwick(), std::vector<std::uint32_t>{testing::kInhibitSuspend});
  EXPECT_TRUE(sessionManagerLocks(true)) << user().failure();
  entries = user().openMenu(5);
  EXPECT_EQ(count(probe().menuLabels(), "Preventing"), 0U) << probe().menuLabels();
  user().shot("3-on-system.png");
  user().closeMenu();

  user().leftClick();
  EXPECT_TRUE(user().logindHolds("")) << user().failure();
  EXPECT_TRUE(sessionInhibits(false, false));
  EXPECT_TRUE(flagsOfTarnwick().empty());
  EXPECT_TRUE(sessionManagerLocks(false));
}

// The command a keyboard shortcut runs, in the session: what the icon's click does.
TEST_F(OnCinnamon, ItsCommandLineTogglesItInTheSession) {
  user().start("Prevent Display Sleep", false);
  ASSERT_TRUE(user().waitForIcon(probe())) << user().failure();
  ASSERT_EQ(testing::runCommandLine({"--toggle"}).status, 0);
  ASSERT_TRUE(user().logindHolds("idle")) << user().failure();
  EXPECT_TRUE(sessionInhibits(true, false)) << user().failure();
  ASSERT_EQ(testing::runCommandLine({"--toggle"}).status, 0);
  EXPECT_TRUE(user().logindHolds("")) << user().failure();
  EXPECT_TRUE(sessionInhibits(false, false));
}

TEST_F(OnCinnamon, AnotherProgramsInhibitionsAreListedLiveOnceByName) {
  // Two applications the desktop entries know.
  const std::string applications = desktop().session().dataHome() + "/applications";
  std::ofstream(applications + "/org.example.Player.desktop")
      << "[Desktop Entry]\nType=Application\nName=Film Player\nExec=true\n";
  std::ofstream(applications + "/org.example.Backup.desktop")
      << "[Desktop Entry]\nType=Application\nName=Backup Tool\nExec=true\n";
  user().start("Prevent Display Sleep", true);
  ASSERT_TRUE(user().waitForIcon(probe())) << user().failure();
  ASSERT_TRUE(user().logindHolds("idle")) << user().failure();
  ASSERT_TRUE(sessionInhibits(true, false)) << user().failure();

  // The menu stays open while the others come and go.
  ASSERT_EQ(user().openMenu(5).size(), 5U);
  const auto listed = [&](const std::string& part) {
    return probe().menuLabels().find(part) != std::string::npos;
  };
  // How long after the session manager announced a change the open menu showed it.
  Clock::time_point shown{};
  const auto lag = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(shown -
                                                                 *probe().lastAnnouncement());
  };

  // The player keeps the display awake through the session manager: listed under its desktop
  // entry's name as soon as the program refreshes after the session manager announced it.
  SessionInhibition player(buses().sessionBusAddress(), "org.example.Player", "Playing a film",
                           testing::kInhibitIdle);
  ASSERT_TRUE(probe().waitFor([&] {
    shown = Clock::now();
    return listed("Also Preventing Display Sleep|Film Player|");
  })) << probe().menuLabels()
      << user().failure();
  EXPECT_LE(lag(), kLive) << "listed " << lag().count() << " ms after it was announced";

  // A backup keeps the system from suspending: under the other header.
  SessionInhibition backup(buses().sessionBusAddress(), "org.example.Backup", "Copying files",
                           testing::kInhibitSuspend);
  ASSERT_TRUE(probe().waitFor([&] {
    shown = Clock::now();
    return listed("Also Preventing System Sleep|Backup Tool|");
  })) << probe().menuLabels();
  EXPECT_LE(lag(), kLive) << "listed " << lag().count() << " ms after it was announced";

  // Each once, the program itself never, in the menu and in the session manager's list.
  const std::string labels = probe().menuLabels();
  EXPECT_EQ(count(labels, "|Film Player|"), 1U) << labels;
  EXPECT_EQ(count(labels, "|Backup Tool|"), 1U) << labels;
  EXPECT_EQ(count(labels, "|Tarnwick|"), 0U) << labels;
  EXPECT_EQ(count(labels, "Preventing"), 2U) << labels;
  // The session manager's own lock for the backup stands for it, and is not listed again.
  EXPECT_TRUE(sessionManagerLocks(true));
  EXPECT_EQ(count(labels, "|root|"), 0U) << labels;
  EXPECT_EQ(probe().inhibitorsOf("org.example.Player").size(), 1U);
  EXPECT_EQ(probe().inhibitorsOf("org.example.Backup").size(), 1U);
  EXPECT_EQ(flagsOfTarnwick(), std::vector<std::uint32_t>{testing::kInhibitIdle});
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
  EXPECT_TRUE(sessionManagerLocks(false));
  EXPECT_EQ(probe().inhibitors().size(), 1U);
}

}  // namespace
}  // namespace tarnwick
