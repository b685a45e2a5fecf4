// SPDX-License-Identifier: GPL-3.0-or-later

// The program in a tray: a host of our own on the private session bus clicks the item and its
// menu, against the real logind.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/tests/support/application_stand_in.hpp"
#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/program_in_tray.hpp"
#include "platform/tests/support/tray_host.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::findLabel;
using testing::Inhibitor;
using testing::PrivateBuses;
using testing::Subprocess;
using testing::TrayHost;
using TheProgramInATray = testing::ProgramInATray<PrivateBuses>;
using Inhibitors = std::vector<Inhibitor>;

TEST_F(TheProgramInATray, ShowsItsGlyphAndTogglesOnAClick) {
  EXPECT_EQ(host().itemProperty("ItemIsMenu"), "false");
  EXPECT_EQ(host().itemProperty("Title"), "Tarnwick");
  EXPECT_EQ(host().itemProperty("Id"), "tarnwick");
  EXPECT_EQ(host().itemProperty("Menu"), "/MenuBar");
  EXPECT_EQ(host().itemProperty("IconName"), "pill");
  EXPECT_TRUE(std::filesystem::exists(host().itemProperty("IconThemePath") +
                                      "/hicolor/scalable/apps/pill.fill.svg"));
  EXPECT_FALSE(host().iconPixmapSizes().empty());

  host().activate();
  ASSERT_TRUE(buses().waitForInhibitors(heldByTarnwick("sleep")));
  EXPECT_EQ(host().itemProperty("IconName"), "pill.fill");
  EXPECT_NE(settings().find("enabled=true"), std::string::npos) << settings();

  host().activate();
  ASSERT_TRUE(buses().waitForInhibitors([](const Inhibitors& l) { return l.empty(); }));
  EXPECT_EQ(host().itemProperty("IconName"), "pill");

  tarnwick().signal(SIGTERM);
  EXPECT_EQ(tarnwick().waitExit(10s), 0);
  EXPECT_EQ(tarnwick().stdoutText(), "Setting sleep to Prevent Idle Sleep\ndisabling sleep mode\n");
}

TEST_F(TheProgramInATray, TogglesOnlyOnAPlainClick) {
  const std::string before = settings();
  const struct {
    const char* name;
    std::function<void()> send;
  } others[] = {
      {"context menu", [&] { host().contextMenu(); }},
      {"middle click", [&] { host().secondaryActivate(); }},
      {"scroll up", [&] { host().scroll(120, "vertical"); }},
      {"scroll sideways", [&] { host().scroll(-120, "horizontal"); }},
  };
  for (const auto& other : others) {
    other.send();
    // Asked afterwards, on the same connection: the call before it was handled first.
    EXPECT_EQ(host().itemProperty("IconName"), "pill") << other.name;
    EXPECT_EQ(settings(), before) << other.name;
  }
  EXPECT_NE(findLabel(openMenu(), "Prevent Sleep"), nullptr);
  EXPECT_TRUE(buses().listInhibitors().empty());
  host().activate();
  ASSERT_TRUE(buses().waitForInhibitors(heldByTarnwick("sleep")));
  EXPECT_EQ(host().itemProperty("IconName"), "pill.fill");
}

TEST_F(TheProgramInATray, OpensAFreshMenuAndRunsItsItems) {
  const auto menu = openMenu();
  std::vector<std::string> labels;
  for (const auto& item : menu.children) {
    labels.push_back(item.property("type") == "separator" ? "---" : item.property("label"));
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Prevent Sleep", "---", "Start at Login", "Mode",
                                              "---", "Check for Updates\u2026", "Quit Tarnwick"}));
  const auto* quit = findLabel(menu, "Quit Tarnwick");
  ASSERT_NE(quit, nullptr);
  EXPECT_EQ(quit->property("shortcut"), "Control,q");
  EXPECT_EQ(findLabel(menu, "Check for Updates\u2026")->property("enabled"), "false");

  // Prevention on from the menu, then the other mode from the submenu.
  host().click(findLabel(menu, "Prevent Sleep")->id);
  ASSERT_TRUE(buses().waitForInhibitors(heldByTarnwick("sleep")));
  const auto again = openMenu();
  EXPECT_EQ(findLabel(again, "Prevent Sleep")->property("toggle-state"), "1");
  host().click(findLabel(again, "Prevent Display Sleep")->id);
  ASSERT_TRUE(buses().waitForInhibitors(heldByTarnwick("idle")));
  EXPECT_NE(settings().find("mode=Prevent Display Sleep"), std::string::npos) << settings();

  // Start at login, on and off.
  host().click(findLabel(openMenu(), "Start at Login")->id);
  host().layout();  // a round trip: the click's work is done by the time this returns
  EXPECT_TRUE(std::filesystem::exists(autostart()));
  const auto withLogin = openMenu();
  EXPECT_EQ(findLabel(withLogin, "Start at Login")->property("toggle-state"), "1");
  host().click(findLabel(withLogin, "Start at Login")->id);
  host().layout();
  EXPECT_FALSE(std::filesystem::exists(autostart()));

  // Quit ends the program, and its lock with it.
  host().click(findLabel(openMenu(), "Quit Tarnwick")->id);
  EXPECT_EQ(tarnwick().waitExit(10s), 0);
  EXPECT_TRUE(buses().waitForInhibitors([](const Inhibitors& l) { return l.empty(); }));
}

// Hosts keep a copy of the menu and show it as soon as the user opens it, before they hear of
// anything: a click that changes what the menu shows updates that copy at once, entry by entry.
TEST_F(TheProgramInATray, KeepsTheTraysCopyOfTheMenuCurrent) {
  const auto shown = openMenu();
  const int prevent = findLabel(shown, "Prevent Sleep")->id;
  const int login = findLabel(shown, "Start at Login")->id;
  const int layouts = host().signalCount("LayoutUpdated");

  // A left click on the icon, then a click in the menu: each changes a check mark.
  struct Step {
    std::function<void()> click;
    int id;
  };
  for (const auto& [click, id] :
       {Step{[&] { host().activate(); }, prevent}, Step{[&] { host().click(login); }, login}}) {
    const int updates = host().signalCount("ItemsPropertiesUpdated");
    click();
    ASSERT_TRUE(host().waitForSignals("ItemsPropertiesUpdated", updates + 1));
    EXPECT_EQ(host().signalCount("ItemsPropertiesUpdated"), updates + 1);
    // What the next opening shows is what the host holds already.
    EXPECT_FALSE(host().aboutToShow());
    const auto next = host().layout();
    const auto* entry = findLabel(next, id == prevent ? "Prevent Sleep" : "Start at Login");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->id, id);
    EXPECT_EQ(entry->property("toggle-state"), "1");
  }
  EXPECT_EQ(host().signalCount("LayoutUpdated"), layouts);
  EXPECT_TRUE(buses().waitForInhibitors(heldByTarnwick("sleep")));
}

TEST_F(TheProgramInATray, ListsAProcessThatKeepsTheDisplayAwake) {
  testing::HeldInhibitor player("idle", "Some_Player", "Playing", "block");
  const auto menu = openMenuShowing("Some_Player");
  const auto* header = findLabel(menu, "Other Apps Preventing Display Sleep");
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->property("enabled"), "false");
  const auto* item = findLabel(menu, "Some_Player");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->property("label"), "Some__Player");
  EXPECT_EQ(item->property("enabled"), "false");        // no desktop application behind it
  EXPECT_EQ(host().itemProperty("IconName"), "pills");  // from the same reading
}

// ICU's libraries and data cost memory from the moment they are mapped, and until another
// program holds a lock there is no title to compare.
TEST_F(TheProgramInATray, LoadsIcuOnlyOnceOtherProgramsTitlesAreCompared) {
  const auto icuMapped = [this] {
    return testing::readFile("/proc/" + std::to_string(tarnwick().pid()) + "/maps")
               .find("libicu") != std::string::npos;
  };
  host().activate();
  ASSERT_TRUE(buses().waitForInhibitors(heldByTarnwick("sleep")));
  ASSERT_NE(findLabel(openMenu(), "Prevent Sleep"), nullptr);
  EXPECT_FALSE(icuMapped());

  // One title in ASCII has nothing to be compared with, and only one form.
  testing::HeldInhibitor player("idle", "Some_Player", "Playing", "block");
  ASSERT_NE(findLabel(openMenuShowing("Some_Player"), "Some_Player"), nullptr);
  EXPECT_FALSE(icuMapped());

  testing::HeldInhibitor other("idle", "Other_Player", "Playing", "block");
  ASSERT_NE(findLabel(openMenuShowing("Other_Player"), "Some_Player"), nullptr);
  EXPECT_TRUE(icuMapped());
}

TEST_F(TheProgramInATray, OffersToBringAKnownApplicationToTheFront) {
  // A process started from a desktop entry, as GIO starts one: the entry names the application,
  // which D-Bus can bring to the front.
  const std::string entry = buses().directory() + "/org.example.Viewer.desktop";
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Viewer\nName[de]=Betrachter\n"
                          "Icon=viewer-icon\nDBusActivatable=true\nExec=false\n";
  Subprocess viewer(
      {"sh", "-c",
       "export GIO_LAUNCHED_DESKTOP_FILE_PID=$$; exec systemd-inhibit --what=idle --who=viewer "
       "--why=Slides --mode=block sh -c 'echo ready; exec cat'"},
      {{"GIO_LAUNCHED_DESKTOP_FILE", entry}});
  std::string line;
  ASSERT_TRUE(viewer.waitForStdoutLine(line, 10s)) << viewer.stderrText();

  const auto menu = openMenuShowing("viewer");
  const auto* item = findLabel(menu, "viewer");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->property("enabled"), "");  // enabled is the default, and defaults are not sent
  EXPECT_EQ(item->property("icon-name"), "viewer-icon");
  EXPECT_EQ(item->property("accessible-desc"), "Bring Viewer to the front");
  viewer.closeStdin();
}

// A process started from the entry of an application that D-Bus can bring to the front (the test
// stands in for its bus name), holding a lock of logind's: the blocker a click brings forward.
class ABlockerToBringForward {
 public:
  ABlockerToBringForward(const PrivateBuses& buses, const std::string& entryText)
      : entry_(buses.directory() + "/org.example.Viewer.desktop") {
    std::ofstream(entry_) << entryText;
    process_.emplace(
        std::vector<std::string>{
            "sh", "-c",
            "export GIO_LAUNCHED_DESKTOP_FILE_PID=$$; exec systemd-inhibit --what=idle "
            "--who=viewer --why=Slides --mode=block sh -c 'echo ready; exec cat'"},
        Subprocess::Env{{"GIO_LAUNCHED_DESKTOP_FILE", entry_}});
    std::string line;
    if (!process_->waitForStdoutLine(line, 10s)) throw std::runtime_error(process_->stderrText());
  }
  ~ABlockerToBringForward() { process_->closeStdin(); }
  ABlockerToBringForward(const ABlockerToBringForward&) = delete;
  ABlockerToBringForward& operator=(const ABlockerToBringForward&) = delete;

 private:
  std::string entry_;
  std::optional<Subprocess> process_;
};

TEST_F(TheProgramInATray, PassesTheTokenOfTheMenusOpeningOnToTheApplicationOnce) {
  testing::ApplicationStandIn viewer(buses().sessionBusAddress(), "org.example.Viewer");
  const ABlockerToBringForward blocker(
      buses(), "[Desktop Entry]\nType=Application\nName=Viewer\nDBusActivatable=true\n");
  const auto chooseViewer = [&] {
    const auto menu = openMenuShowing("viewer");
    const auto* item = findLabel(menu, "viewer");
    ASSERT_NE(item, nullptr);
    host().event(0, "closed");  // Qt's menus close before they report the choice
    host().click(item->id);
  };

  // As Plasma does: a token before the menu opens, none with the choice.
  host().provideActivationToken("kwin-7");
  chooseViewer();
  ASSERT_TRUE(viewer.waitForActivations(1)) << tarnwick().stderrText();
  EXPECT_EQ(viewer.activations()[0].entries, 2u);
  EXPECT_EQ(viewer.activations()[0].strings.at("activation-token"), "kwin-7");
  EXPECT_EQ(viewer.activations()[0].strings.at("desktop-startup-id"), "kwin-7");

  // Opened again without a token, as under X11, where Plasma gives an empty one: the old token is
  // not passed on again.
  host().provideActivationToken("");
  chooseViewer();
  ASSERT_TRUE(viewer.waitForActivations(2)) << tarnwick().stderrText();
  EXPECT_EQ(viewer.activations()[1].entries, 0u);

  // A token that came with a left click is used up by it.
  host().provideActivationToken("kwin-8");
  host().activate();
  chooseViewer();
  ASSERT_TRUE(viewer.waitForActivations(3)) << tarnwick().stderrText();
  EXPECT_EQ(viewer.activations()[2].entries, 0u);
}

TEST_F(TheProgramInATray, ListsUnderWaylandAnApplicationItCannotBringForwardAndSaysWhy) {
  tarnwick().signal(SIGTERM);
  ASSERT_EQ(tarnwick().waitExit(10s), 0);
  start({{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-tests"}});
  const ABlockerToBringForward blocker(
      buses(), "[Desktop Entry]\nType=Application\nName=Viewer\nIcon=viewer-icon\n");
  const auto menu = openMenuShowing("viewer");
  const auto* item = findLabel(menu, "viewer");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->property("enabled"), "false");
  EXPECT_EQ(item->property("icon-name"), "viewer-icon");
  EXPECT_EQ(item->property("accessible-desc"),
            "Tarnwick cannot bring Viewer to the front in this session");
}

// logind stops answering for a while (stopped, as under heavy I/O or a stuck polkit): the item
// answers the tray meanwhile, and once logind answers again the program holds exactly what the
// last command asked for: one lock, of the last mode.
TEST_F(TheProgramInATray, EndsAsAskedLastWhenLogindAnswersAgain) {
  const pid_t logind = buses().logindPid();
  ASSERT_EQ(kill(logind, SIGSTOP), 0);
  host().activate();  // on
  const auto menu = openMenu();
  const auto* display = findLabel(menu, "Prevent Display Sleep");
  ASSERT_NE(display, nullptr);
  host().click(display->id);  // another mode
  host().activate();          // off
  host().activate();          // on again
  EXPECT_EQ(host().itemProperty("IconName"), "pill.fill");
  // The first call gives up on logind (its timeout); the last command is carried out then, and
  // its call is out when logind comes back.
  std::string line;
  ASSERT_TRUE(tarnwick().waitForStdoutLine(line, 10s));
  EXPECT_EQ(line, "Setting sleep to Prevent Idle Sleep");
  ASSERT_TRUE(tarnwick().waitForStdoutLine(line, 10s)) << tarnwick().stderrText();
  EXPECT_EQ(line, "Setting sleep to Prevent Display Sleep");
  ASSERT_EQ(kill(logind, SIGCONT), 0);

  const auto pid = static_cast<std::uint32_t>(tarnwick().pid());
  EXPECT_TRUE(buses().waitForInhibitors(
      [&](const Inhibitors& list) {
        return list.size() == 1 && list[0].pid == pid && list[0].what == "idle";
      },
      20s))
      << tarnwick().stderrText();
  EXPECT_NE(settings().find("enabled=true"), std::string::npos) << settings();
  EXPECT_NE(settings().find("mode=Prevent Display Sleep"), std::string::npos) << settings();
}

// While no lock can be taken, the item says so (its status, glyph and tooltip, and one line on
// standard error); once the lock is held again, all is as before, without a word.
TEST_F(TheProgramInATray, ShowsThatItCannotKeepTheComputerAwakeUntilItCan) {
  const pid_t logind = buses().logindPid();
  const int statuses = host().signalCount("NewStatus");
  const int changes = host().signalCount("PropertiesChanged IconName");
  ASSERT_EQ(kill(logind, SIGSTOP), 0);
  host().activate();
  ASSERT_TRUE(host().waitForSignals("NewStatus", statuses + 1)) << tarnwick().stderrText();
  // Hosts that follow PropertiesChanged hear of the new glyph and status too.
  EXPECT_TRUE(host().waitForSignals("PropertiesChanged IconName", changes + 1))
      << tarnwick().stderrText();
  EXPECT_EQ(host().itemProperty("Status"), "NeedsAttention");
  EXPECT_EQ(host().itemProperty("IconName"), "pill.fill.warning");
  EXPECT_EQ(host().itemProperty("AttentionIconName"), "pill.fill.warning");
  EXPECT_NE(settings().find("enabled=true"), std::string::npos) << settings();

  ASSERT_EQ(kill(logind, SIGCONT), 0);
  ASSERT_TRUE(host().waitForSignals("NewStatus", statuses + 2)) << tarnwick().stderrText();
  EXPECT_EQ(host().itemProperty("Status"), "Active");
  EXPECT_EQ(host().itemProperty("IconName"), "pill.fill");
  EXPECT_TRUE(buses().waitForInhibitors(heldByTarnwick("sleep")));
  tarnwick().signal(SIGTERM);
  EXPECT_EQ(tarnwick().waitExit(10s), 0);
  const std::string said = tarnwick().stderrText();
  const std::string sentence =
      "Tarnwick cannot keep the computer awake: the login manager does not answer. It will keep "
      "trying.";
  EXPECT_NE(said.find(sentence), std::string::npos) << said;
  EXPECT_EQ(said.find(sentence), said.rfind(sentence)) << said;
}

TEST_F(TheProgramInATray, StaysResponsiveWhileAWatcherDoesNotAnswer) {
  restartHost({.ignoreRegistrations = 1});
  // The registration hangs, the item does not: asked at its bus name, it answers while it
  // waits, and once the call times out it tries again.
  host().useItem(trayItemOf(buses(), tarnwick().pid()));
  EXPECT_EQ(host().itemProperty("Title"), "Tarnwick");
  host().activate();
  EXPECT_EQ(host().itemProperty("IconName"), "pill.fill");
  host().useItem("");
  EXPECT_TRUE(host().waitForItem());
}

TEST(AProgramWhoseTrayNameIsTaken, ShowsItselfUnderANameOfItsOwn) {
  if (auto reason = PrivateBuses::unavailableReason()) GTEST_SKIP() << *reason;
  PrivateBuses buses;
  TrayHost host(buses.sessionBusAddress());
  // The shell waits for its standard input to close, then becomes the program: the name of the
  // form "org.kde.StatusNotifierItem-<pid>-1" that its item could go by is taken before it runs.
  Subprocess tarnwick(
      {"/bin/sh", "-c", "read line; exec \"$0\"", TARNWICK_BINARY},
      Subprocess::Env{{"XDG_CONFIG_HOME", buses.directory() + "/config"}, {"LANG", "C.UTF-8"}});
  const std::string taken = "org.kde.StatusNotifierItem-" + std::to_string(tarnwick.pid()) + "-1";
  const sd::Bus squatter = testing::connectBus(buses.sessionBusAddress());
  ASSERT_GE(sd_bus_request_name(squatter.get(), taken.c_str(), 0), 0);
  tarnwick.closeStdin();

  ASSERT_TRUE(host.waitForItem()) << tarnwick.stderrText();
  EXPECT_EQ(host.itemService(), trayItemOf(buses, tarnwick.pid()));
  EXPECT_EQ(host.itemProperty("Title"), "Tarnwick");
  host.activate();
  EXPECT_EQ(host.itemProperty("IconName"), "pill.fill");
}

}  // namespace
}  // namespace tarnwick
