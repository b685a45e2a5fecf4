// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/tests/support/cinnamon_desktop.hpp"

#include <filesystem>
#include <fstream>

#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/desktop_checks.hpp"
#include "platform/tests/support/files.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

// xapp-sn-watcher: where XApp 2.4 (Debian 12) has it, and where 2.8 (Debian 13) moved it.
std::optional<std::string> findWatcher() {
  return firstInstalled(
      {"/usr/libexec/xapps/sn-watcher/xapp-sn-watcher", "/usr/lib/*/xapps/xapp-sn-watcher"});
}
// csd-power's word that its idle mode went to blanking the screen (a debug message: it says
// nothing more where the blanking works).
constexpr const char* kBlanked = "Doing a state transition: blank";

constexpr int kWidth = 800;
constexpr int kHeight = 600;
constexpr int kPanelHeight = 40;

// A session whose one component is the power daemon, from its stock autostart entry.
constexpr const char* kSession =
    "[Cinnamon Session]\n"
    "Name=Tarnwick test\n"
    "RequiredComponents=cinnamon-settings-daemon-power;\n"
    "DesktopName=X-Cinnamon\n";

}  // namespace

std::optional<std::string> CinnamonDesktop::unavailableReason() {
  if (auto reason = XvfbScreen::unavailableReason()) return reason;
  if (auto reason = DesktopSession::unavailableReason()) return reason;
  for (const char* program : {"cinnamon-session", "cinnamon", "csd-power"}) {
    if (!findExecutable(program)) {
      return std::string(program) +
             " is not installed (Debian: cinnamon-session, cinnamon, cinnamon-settings-daemon)";
    }
  }
  if (!findWatcher()) {
    return std::string("xapp-sn-watcher is not installed (Debian: xapp-sn-watcher)");
  }
  if (!std::filesystem::exists("/etc/xdg/autostart/cinnamon-settings-daemon-power.desktop")) {
    return std::string("csd-power's autostart entry is missing (Debian: cinnamon-settings-daemon)");
  }
  return std::nullopt;
}

CinnamonDesktop::CinnamonDesktop(PrivateBuses& buses, const std::string& directory) {
  namespace fs = std::filesystem;
  fs::create_directories(directory);
  screen_ = std::make_unique<XvfbScreen>(directory, kWidth, kHeight);
  session_ = std::make_unique<DesktopSession>(buses, directory, screen_->display());
  DesktopSession& s = *session_;
  s.setEnv("XDG_CURRENT_DESKTOP", "X-Cinnamon");
  s.setEnv("DESKTOP_SESSION", "cinnamon");
  // An X11 session: muffin 6.4 leaves ("Unsupported session type") when it is not told so.
  s.setEnv("XDG_SESSION_TYPE", "x11");

  // One panel along the bottom with the status applet alone; no start-up animation.
  s.setSetting("org.cinnamon", "enabled-applets", "['panel1:right:0:xapp-status@cinnamon.org:1']");
  s.setSetting("org.cinnamon", "panels-enabled", "['1:0:bottom']");
  s.setSetting("org.cinnamon", "panels-height", "['1:" + std::to_string(kPanelHeight) + "']");
  s.setSetting("org.cinnamon", "startup-animation", "false");

  // csd-power's idle times as short as the suite can wait for, read as it starts. Its blank
  // comes kScreensaverFade after its setting; no lock at idle-delay (no screensaver runs here).
  const auto seconds = [](std::chrono::seconds span) { return std::to_string(span.count()); };
  s.setSetting("org.cinnamon.settings-daemon.plugins.power", "sleep-display-ac",
               seconds(kBlankAfter - kScreensaverFade));
  s.setSetting("org.cinnamon.settings-daemon.plugins.power", "sleep-inactive-ac-timeout",
               seconds(kSuspendAfter));
  s.setSetting("org.cinnamon.settings-daemon.plugins.power", "sleep-inactive-ac-type", "'suspend'");
  s.setSetting("org.cinnamon.desktop.session", "idle-delay", "uint32 0");
  // csd-power 5.6 locks the screen before it suspends, and waits for the lock: with no
  // screensaver here, cinnamon-screensaver-command would never return. The screen locker
  // Cinnamon lets a person choose instead, one that locks nothing and returns at once.
  s.setSetting("org.cinnamon.desktop.screensaver", "custom-screensaver-command", "'true'");

  // An empty autostart folder keeps /etc/xdg/autostart out.
  fs::create_directories(directory + "/autostart");
  fs::create_directories(s.configHome() + "/cinnamon-session/sessions");
  std::ofstream(s.configHome() + "/cinnamon-session/sessions/tarnwick-test.session") << kSession;
  // With GLib's debug messages, which csd-power inherits: they tell its idle mode.
  Subprocess& manager = s.start(
      "cinnamon-session",
      {"cinnamon-session", "--session=tarnwick-test", "--autostart=" + directory + "/autostart"},
      {{"G_MESSAGES_DEBUG", "all"}});
  sessionManager_ = manager.pid();
  if (!s.waitForSessionName("org.gnome.SessionManager", &manager)) {
    s.fail("cinnamon-session did not start");
  }
  if (!s.waitForSessionName("org.cinnamon.SettingsDaemon.Power", &manager)) {
    s.fail("cinnamon-session did not start csd-power");
  }
  {
    auto bus = connectBus(buses.sessionBusAddress());
    const auto power = processBehind(bus.get(), "org.cinnamon.SettingsDaemon.Power");
    if (!power) s.fail("csd-power's name has no process behind it");
    powerManager_ = *power;
  }

  Subprocess& shell =
      s.start("cinnamon", {"cinnamon", "--replace"}, {{"LIBGL_ALWAYS_SOFTWARE", "1"}});
  if (!s.waitForSessionName("org.Cinnamon", &shell, 30s)) s.fail("cinnamon did not start");
  Subprocess& watcher = s.start("xapp-sn-watcher", {*findWatcher()});
  if (!s.waitForSessionName("org.kde.StatusNotifierWatcher", &watcher)) {
    s.fail("xapp-sn-watcher did not start");
  }
  // The shell paints the whole screen, its panel last.
  if (!screen_->waitFor([&] {
        return !screen_->unpainted(Rect{0, 0, kWidth, kHeight}) &&
               screen_->drawnPixels(Rect{0, kHeight - kPanelHeight - 8, kWidth, 16}) > kWidth / 2;
      })) {
    s.fail("the panel did not show");
  }
}

CinnamonDesktop::~CinnamonDesktop() {
  // The session first, its screen last.
  session_.reset();
  screen_.reset();
}

Rect CinnamonDesktop::panel() const {
  return Rect{0, kHeight - kPanelHeight, kWidth, kPanelHeight};
}

Rect CinnamonDesktop::itemSlot() {
  const auto marks = screen_->marks(panel());
  if (marks.empty()) throw std::runtime_error("the panel shows no icon");
  const Rect& icon = marks.back();
  // An icon centred at x 770 gives the square from x 750, y 560, 40 by 40.
  return Rect{icon.centreX() - kPanelHeight / 2, panel().y, kPanelHeight, kPanelHeight};
}

bool CinnamonDesktop::itemShown() {
  if (screen_->unpainted(panel())) return false;
  const auto marks = screen_->marks(panel());
  // An icon, not a speck: the applet draws nothing else.
  return !marks.empty() && marks.back().width >= 10;
}

std::size_t CinnamonDesktop::blanks() {
  return occurrences(session_->log("cinnamon-session"), kBlanked);
}

bool CinnamonDesktop::waitForBlanks(std::size_t count, std::chrono::milliseconds deadline) {
  return session_->waitForLog(
      "cinnamon-session",
      [&](const std::string& log) { return occurrences(log, kBlanked) >= count; }, deadline);
}

}  // namespace tarnwick::testing
