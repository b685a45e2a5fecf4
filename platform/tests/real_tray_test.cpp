// SPDX-License-Identifier: GPL-3.0-or-later

// The program in a real tray, used as a user uses it: xfce4-panel under Xvfb on the private
// session bus, the real logind on the private system bus, clicks with xdotool, and the effects
// checked where they land (logind's locks, the key file, the autostart entry, the screen).
// Screenshots of each step are kept in the build folder. TARNWICK_PROGRAM names another build of
// the program to test, such as an installed one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>

#include "platform/tests/support/command_line.hpp"
#include "platform/tests/support/files.hpp"
#include "platform/tests/support/menu_labels.hpp"
#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/xfce_tray.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::Inhibitor;
using testing::PrivateBuses;
using testing::program;
using testing::readFile;
using testing::Rect;
using testing::Subprocess;
using testing::waitForFile;
using testing::XfceTray;
using Inhibitors = std::vector<Inhibitor>;
using Clock = std::chrono::steady_clock;

auto contains(const std::string& part) {
  return [part](const std::string& text) { return text.find(part) != std::string::npos; };
}

class InARealTray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = PrivateBuses::unavailableReason()) GTEST_SKIP() << *reason;
    if (auto reason = XfceTray::unavailableReason()) GTEST_SKIP() << *reason;
    buses_.emplace();
    tray_.emplace(*buses_, buses_->directory() + "/xfce");
    config_ = buses_->directory() + "/config";
    std::filesystem::create_directories(config_);
    std::filesystem::create_directories(kShots);
    startProgram();
  }

  // The program, in the language the environment says.
  void startProgram() {
    Subprocess::Env env{{"DISPLAY", tray_->display()}, {"XDG_CONFIG_HOME", config_}};
    const Subprocess::Env language = languageEnvironment();
    env.insert(env.end(), language.begin(), language.end());
    tarnwick_.reset();
    tarnwick_.emplace(std::vector<std::string>{program()}, env);
  }
  // English as the C locale speaks it, or a person's locale, made for the test (a desktop
  // sets LANG to one the system has: de_DE.UTF-8, say).
  Subprocess::Env languageEnvironment() const {
    if (locale_.empty()) return {{"LANG", "C.UTF-8"}};
    return {{"LANG", locale_}, {"LOCPATH", locales_->string()}};
  }
  // The program's menu as the panel reads it.
  std::string labels() {
    sd::Bus reader = testing::connectBus(buses().sessionBusAddress());
    return testing::menuLabels(reader.get(), "org.tarnwick.Tarnwick", "/MenuBar");
  }

  XfceTray& tray() { return *tray_; }
  PrivateBuses& buses() { return *buses_; }
  Subprocess& tarnwick() { return *tarnwick_; }

  void shot(const std::string& name) { tray().screenshot(std::string(kShots) + "/" + name); }

  // For a failed step: the screen as it is, and what the program said.
  std::string failure() {
    shot("failure.png");
    return "screen in " + std::string(kShots) + "/failure.png; the program said:\n" +
           tarnwick().stderrText();
  }

  // Waits for the screen to show `count` popups, the last with `entries` entries; returns those.
  std::vector<Rect> waitForMenu(std::size_t count, std::size_t entries) {
    std::vector<Rect> found;
    const bool shown = tray().waitFor([&] {
      const auto menus = tray().popups();
      if (menus.size() != count) return false;
      found = tray().entries(menus.back());
      return found.size() == entries;
    });
    EXPECT_TRUE(shown) << "found " << found.size() << " entries; " << failure();
    return found;
  }

  std::vector<Rect> openMenu(std::size_t entries) {
    const Rect slot = tray().itemSlot();
    tray().click(slot.centreX(), slot.centreY(), XfceTray::Button::right);
    return waitForMenu(1, entries);
  }

  testing::Image icon() { return tray().grab(tray().itemSlot()); }
  bool iconChangedFrom(const testing::Image& before) {
    return tray().waitFor([&] { return icon().pixels != before.pixels; });
  }

  auto heldByTarnwick(const std::string& what) {
    const auto pid = static_cast<std::uint32_t>(tarnwick().pid());
    return [pid, what](const Inhibitors& list) {
      return std::count_if(list.begin(), list.end(),
                           [&](const Inhibitor& lock) { return lock.pid == pid; }) == 1 &&
             std::any_of(list.begin(), list.end(), [&](const Inhibitor& lock) {
               return lock.pid == pid && lock.what == what &&
                      lock.mode == testing::programsLockMode(what);
             });
    };
  }

  static constexpr const char* kShots = TARNWICK_SCREENSHOTS;
  std::filesystem::path config_;
  std::string locale_;  // none: the C locale's English
  std::optional<testing::TempFolder> locales_;

 private:
  std::optional<PrivateBuses> buses_;
  std::optional<XfceTray> tray_;
  std::optional<Subprocess> tarnwick_;
};

TEST_F(InARealTray, IsTurnedOnByTheIconAndRunFromItsMenu) {
  // The glyph shows in the tray.
  ASSERT_TRUE(tray().waitFor([&] { return tray().itemShown(); })) << failure();
  shot("1-off.png");

  // A left click turns prevention on: the lock, the key file, a new glyph.
  const auto off = icon();
  const Rect slot = tray().itemSlot();
  tray().click(slot.centreX(), slot.centreY());
  ASSERT_TRUE(buses().waitForInhibitors(heldByTarnwick("sleep"))) << failure();
  EXPECT_TRUE(waitForFile(config_, config_ / "tarnwick/tarnwick.conf", contains("enabled=true")));
  EXPECT_TRUE(iconChangedFrom(off)) << failure();
  shot("2-on.png");

  // The right click opens the menu: Prevent Sleep, Start at Login, Mode, Check for Updates… and
  // Quit. Start at Login writes an autostart entry that runs this very program.
  auto entries = openMenu(5);
  ASSERT_EQ(entries.size(), 5U);
  shot("3-menu.png");
  tray().click(entries[1].centreX(), entries[1].centreY());
  const std::string exec = "Exec=\"" + program() + "\"\n";
  EXPECT_TRUE(waitForFile(config_, config_ / "autostart/tarnwick.desktop", contains(exec)))
      << readFile(config_ / "autostart/tarnwick.desktop");

  // The Mode submenu switches the lock to display sleep.
  entries = openMenu(5);
  ASSERT_EQ(entries.size(), 5U);
  tray().hover(entries[2].centreX(), entries[2].centreY());
  const auto modes = waitForMenu(2, 2);
  ASSERT_EQ(modes.size(), 2U);
  shot("4-modes.png");
  tray().click(modes[0].centreX(), modes[0].centreY());
  ASSERT_TRUE(buses().waitForInhibitors(heldByTarnwick("idle"))) << failure();
  EXPECT_TRUE(waitForFile(config_, config_ / "tarnwick/tarnwick.conf",
                          contains("mode=Prevent Display Sleep")));

  // Another program keeps the display awake: the glyph changes by itself, and the menu lists it
  // under its header.
  const auto alone = icon();
  testing::HeldInhibitor player("idle", "Film Player", "Playing a film", "block");
  EXPECT_TRUE(iconChangedFrom(alone)) << failure();
  entries = openMenu(7);
  ASSERT_EQ(entries.size(), 7U);
  shot("5-blockers.png");

  // Quit ends the program, its lock and its icon.
  tray().click(entries.back().centreX(), entries.back().centreY());
  EXPECT_EQ(tarnwick().waitExit(10s), 0) << tarnwick().stderrText();
  EXPECT_TRUE(buses().waitForInhibitors(
      [](const Inhibitors& list) { return list.size() == 1 && list[0].who == "Film Player"; }));
  EXPECT_TRUE(tray().waitFor([&] { return tray().drawnPixels(tray().itemSlot()) == 0; }));
  shot("6-quit.png");
}

// The program as a German-speaking person runs it: the menu, a tooltip and --help in German, and
// the settings file in English as ever, read the same in either language.
class InARealTrayInGerman : public InARealTray {
 protected:
  void SetUp() override {
    if (auto reason = madeLocaleMissing()) GTEST_SKIP() << *reason;
    locales_.emplace("tarnwick-locales");
    Subprocess make(
        {"localedef", "-i", "de_DE", "-c", "-f", "UTF-8", locales_->string() + "/de_DE.UTF-8"});
    ASSERT_EQ(make.waitExit(60s), 0) << make.stderrText();
    locale_ = "de_DE.UTF-8";
    InARealTray::SetUp();
  }
  void useEnglish() { locale_.clear(); }
  void useGerman() { locale_ = "de_DE.UTF-8"; }
  // Why a German locale cannot be made here, if it cannot.
  static std::optional<std::string> madeLocaleMissing() {
    if (!testing::findExecutable("localedef")) return "localedef is missing (Debian: libc-bin)";
    if (!std::filesystem::exists("/usr/share/i18n/locales/de_DE")) {
      return "the locales' sources are missing (Debian: locales)";
    }
    return std::nullopt;
  }
};

TEST_F(InARealTrayInGerman, SpeaksGermanAndStoresWhatItStoredInEnglish) {
  ASSERT_TRUE(tray().waitFor([&] { return tray().itemShown(); })) << failure();
  auto entries = openMenu(5);
  ASSERT_EQ(entries.size(), 5U);
  EXPECT_EQ(labels(),
            "Standby verhindern|---|Beim Anmelden starten|Modus|---|Nach Aktualisierungen "
            "suchen\u2026|Tarnwick beenden|");
  shot("de-menu.png");

  // A mode chosen in German is stored by its English name.
  tray().hover(entries[2].centreX(), entries[2].centreY());
  const auto modes = waitForMenu(2, 2);
  ASSERT_EQ(modes.size(), 2U);
  shot("de-modes.png");
  tray().click(modes[0].centreX(), modes[0].centreY());
  EXPECT_TRUE(waitForFile(config_, config_ / "tarnwick/tarnwick.conf",
                          contains("mode=Prevent Display Sleep")));

  // A period's end in the tooltip, in German.
  const testing::CommandRun on =
      testing::runCommandLine({"--on", "--for", "1h"}, languageEnvironment());
  ASSERT_EQ(on.status, 0) << on.err;
  ASSERT_TRUE(buses().waitForInhibitors(heldByTarnwick("idle"))) << failure();
  sd::Bus reader = testing::connectBus(buses().sessionBusAddress());
  EXPECT_TRUE(testing::serveUntil(reader.get(), [&] {
    sd::BusError error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_get_property(reader.get(), "org.tarnwick.Tarnwick", "/StatusNotifierItem",
                            "org.kde.StatusNotifierItem", "ToolTip", &error, &raw,
                            "(sa(iiay)ss)") < 0) {
      return false;
    }
    const sd::Message reply(raw);
    const char* title = nullptr;
    const char* text = nullptr;
    if (sd_bus_message_enter_container(raw, 'r', "sa(iiay)ss") < 0 ||
        sd_bus_message_skip(raw, "sa(iiay)") < 0 ||
        sd_bus_message_read(raw, "ss", &title, &text) < 0) {
      return false;
    }
    return std::string_view(text).find("Hält den Bildschirm bis ") != std::string_view::npos;
  })) << failure();

  // --help and a wrong option, in German.
  const testing::CommandRun help = testing::runCommandLine({"--help"}, languageEnvironment());
  EXPECT_NE(help.out.find("Hält den Rechner vom Benachrichtigungsfeld aus wach"), std::string::npos)
      << help.out;
  const testing::CommandRun wrong = testing::runCommandLine({"--bogus"}, languageEnvironment());
  EXPECT_EQ(wrong.status, 2);
  EXPECT_NE(wrong.err.find("unbekannte Option"), std::string::npos) << wrong.err;

  // The settings written in German read the same in English, and the reverse.
  tarnwick().signal(SIGTERM);
  ASSERT_EQ(tarnwick().waitExit(10s), 0);
  useEnglish();
  startProgram();
  ASSERT_TRUE(buses().waitForInhibitors(heldByTarnwick("idle"))) << failure();
  EXPECT_EQ(testing::runCommandLine({"--status"}).status, 0);
  tarnwick().signal(SIGTERM);
  ASSERT_EQ(tarnwick().waitExit(10s), 0);
  std::ofstream(config_ / "tarnwick/tarnwick.conf")
      << "[Tarnwick]\nenabled=true\nmode=Prevent Idle Sleep\n";
  useGerman();
  startProgram();
  EXPECT_TRUE(buses().waitForInhibitors(heldByTarnwick("sleep"))) << failure();
}

}  // namespace
}  // namespace tarnwick
