// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/tests/support/mate_desktop.hpp"

#include <systemd/sd-bus.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/bus/sd_bus.hpp"
#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/files.hpp"
#include "platform/tests/support/upower.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

// The notification area's applet: where Debian 12 installs it, and where Debian 13 moved it.
std::optional<std::string> findTrayApplet() {
  return firstInstalled({"/usr/lib/mate-panel/notification-area-applet",
                         "/usr/libexec/mate-panel/notification-area-applet"});
}

// One panel along the top holding only the notification area, at its right end.
constexpr const char* kLayout =
    "[Toplevel top]\n"
    "expand=true\n"
    "orientation=top\n"
    "size=24\n"
    "\n"
    "[Object notification-area]\n"
    "object-type=applet\n"
    "applet-iid=NotificationAreaAppletFactory::NotificationArea\n"
    "toplevel-id=top\n"
    "position=0\n"
    "relative-to-edge=end\n"
    "locked=true\n";

// True once the notification area's host has registered with its watcher, checked now and at
// each StatusNotifierHostRegistered. The applet takes the watcher's name first: an item that
// registers before the host is there is kept by the watcher but may never be shown.
bool hostRegistered(const std::string& address, std::chrono::milliseconds deadline) {
  constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
  const auto end = std::chrono::steady_clock::now() + deadline;
  const auto bus = connectBus<UnflushedBus>(address, deadline);
  sd_bus_slot* slot = nullptr;
  checkBus(sd_bus_match_signal(bus.get(), &slot, kWatcher, "/StatusNotifierWatcher", kWatcher,
                               "StatusNotifierHostRegistered", nullptr, nullptr),
           "watching the host's registration");
  const sd::Slot match(slot);
  const auto registered = [&] {
    sd::BusError error;
    int answer = 0;
    return sd_bus_get_property_trivial(bus.get(), kWatcher, "/StatusNotifierWatcher", kWatcher,
                                       "IsStatusNotifierHostRegistered", &error, 'b',
                                       &answer) >= 0 &&
           answer != 0;
  };
  return serveBusUntil(bus.get(), registered, end) == Woke::done;
}

// Where in `text` the last of the lines that tell the session's inhibitions is, and what it says:
// the first reading at start ("idle_inhibited: 0, suspend_inhibited: 0") or a change ("inhibited
// changed: idle=(1), suspend=(0)").
std::optional<MateDesktop::PowerManagerView> lastSaid(const std::string& text) {
  const auto digit = [&](std::size_t at) { return at < text.size() && text[at] == '1'; };
  const std::string change = "Received mate session inhibited changed: idle=(";
  const std::string start = "idle_inhibited: ";
  const auto changed = text.rfind(change);
  const auto started = text.rfind(start);
  if (changed != std::string::npos && (started == std::string::npos || changed > started)) {
    const auto suspend = text.find("suspend=(", changed);
    if (suspend == std::string::npos) return std::nullopt;
    return MateDesktop::PowerManagerView{digit(changed + change.size()),
                                         digit(suspend + std::string("suspend=(").size())};
  }
  if (started != std::string::npos) {
    const auto suspend = text.find("suspend_inhibited: ", started);
    if (suspend == std::string::npos) return std::nullopt;
    return MateDesktop::PowerManagerView{
        digit(started + start.size()), digit(suspend + std::string("suspend_inhibited: ").size())};
  }
  return std::nullopt;
}

// mate-session's dialogs, as GTK marks them.
constexpr const char* kDialog = "_NET_WM_WINDOW_TYPE_DIALOG";

// What mate-power-manager says in its debug messages as its idle state goes to "blank".
constexpr const char* kBlanks = "Doing a state transition: blank";

}  // namespace

std::optional<std::string> MateDesktop::unavailableReason() {
  if (auto reason = XvfbScreen::unavailableReason()) return reason;
  if (auto reason = DesktopSession::unavailableReason()) return reason;
  if (!findTrayApplet()) {
    return std::string("the notification area's applet is not installed (Debian: mate-panel)");
  }
  for (const char* program : {"mate-session", "mate-panel", "mate-power-manager", kUpowerDaemon}) {
    if (!findExecutable(program)) {
      return std::string(program) +
             " is not installed (Debian: mate-session-manager, mate-panel, mate-power-manager, "
             "upower)";
    }
  }
  return std::nullopt;
}

MateDesktop::MateDesktop(PrivateBuses& buses, const std::string& directory) : buses_(buses) {
  namespace fs = std::filesystem;
  fs::create_directories(directory);
  screen_ = std::make_unique<XvfbScreen>(directory, 800, 600);
  session_ = std::make_unique<DesktopSession>(buses, directory, screen_->display());
  DesktopSession& s = *session_;
  s.setEnv("XDG_CURRENT_DESKTOP", "MATE");
  s.setEnv("DESKTOP_SESSION", "mate");

  // No component of the stock session (window manager, file manager, settings daemon): only
  // what is started below. An empty autostart folder keeps /etc/xdg/autostart out.
  s.setSetting("org.mate.session", "required-components-list", "[]");
  s.setSetting("org.mate.session", "default-session", "[]");
  s.setSetting("org.mate.session", "gnome-compat-startup", "[]");
  const std::string layout = directory + "/tarnwick-test.layout";
  std::ofstream(layout) << kLayout;
  s.setSetting("org.mate.panel", "default-layout", layout);
  fs::create_directories(directory + "/autostart");
  // The desktop's idle timers as short as they go (see kSessionIdleAfter), and no countdown in
  // the shutdown dialog, which would shut the session down on its own.
  s.setSetting(
      "org.mate.session", "idle-delay",
      std::to_string(std::chrono::duration_cast<std::chrono::minutes>(kSessionIdleAfter).count()));
  s.setSetting("org.mate.session", "logout-timeout", "0");
  s.setSetting("org.mate.power-manager", "action-sleep-type-ac", "suspend");
  s.setSetting("org.mate.power-manager", "sleep-computer-ac",
               std::to_string(kSuspendAfterSessionIdle.count()));
  s.setSetting("org.mate.power-manager", "idle-dim-time", std::to_string(kScreenIdleAfter.count()));
  s.setSetting("org.mate.power-manager", "sleep-display-ac",
               std::to_string(kBlankAfterScreenIdle.count()));

  Subprocess& manager =
      s.start("mate-session", {"mate-session", "--autostart=" + directory + "/autostart"});
  if (!s.waitForSessionName("org.gnome.SessionManager", &manager)) {
    s.fail("mate-session did not start");
  }
  sessionManager_ = manager.pid();

  // logind asks the service manager whether the sleep units are there before it answers
  // CanSuspend, and mate-session offers Suspend only when it says yes.
  Subprocess& systemd = s.start("sleep-units", {SLEEP_UNITS_STAND_IN});
  if (!s.waitForSystemName("org.freedesktop.systemd1", &systemd)) {
    s.fail("the service manager's stand-in did not start");
  }

  // mate-power-manager crashes without UPower. Its debug messages are what it says of the
  // session's inhibitions.
  Subprocess& upower = s.start("upowerd", upowerCommand());
  if (!s.waitForSystemName("org.freedesktop.UPower", &upower)) s.fail("UPower did not start");
  Subprocess& power =
      s.start("mate-power-manager", {"mate-power-manager"}, {{"G_MESSAGES_DEBUG", "all"}});
  if (!s.waitForSessionName("org.mate.PowerManager", &power) ||
      !s.waitForLog("mate-power-manager",
                    [](const std::string& text) { return lastSaid(text).has_value(); })) {
    s.fail("mate-power-manager did not start");
  }
  powerManager_ = power.pid();

  Subprocess& applet = s.start("notification-area-applet", {*findTrayApplet()});
  if (!s.waitForSessionName("org.mate.panel.applet.NotificationAreaAppletFactory", &applet)) {
    s.fail("the notification area's applet factory did not start");
  }
  Subprocess& panel = s.start("mate-panel", {"mate-panel"});
  if (!s.waitForSessionName("org.kde.StatusNotifierWatcher", &panel) ||
      !hostRegistered(buses.sessionBusAddress(), 10s) ||
      !screen_->waitFor([&] { return tray().has_value(); })) {
    s.fail("the notification area did not show");
  }
  screen_->paintBackground(0x3c5a78);
}

MateDesktop::~MateDesktop() {
  // The session first, its screen last.
  session_.reset();
  screen_.reset();
}

std::optional<Rect> MateDesktop::tray() {
  return screen_->find("mate-panel", "notification-area-applet");
}

Rect MateDesktop::itemSlot() {
  const auto area = tray();
  if (!area) throw std::runtime_error("the notification area is not on screen");
  return Rect{area->x + area->width - area->height, area->y, area->height, area->height};
}

bool MateDesktop::itemShown() {
  // An empty notification area is a pixel wide.
  const auto area = tray();
  if (!area || area->width < area->height) return false;
  // The panel's far left holds nothing but its background.
  return screen_->iconShown(itemSlot(), 4, area->y + area->height / 2);
}

std::optional<MateDesktop::PowerManagerView> MateDesktop::powerManagerSays() {
  return lastSaid(session_->log("mate-power-manager"));
}

bool MateDesktop::waitForPowerManager(PowerManagerView view, std::chrono::milliseconds deadline) {
  return session_->waitForLog(
      "mate-power-manager", [&](const std::string& text) { return lastSaid(text) == view; },
      deadline);
}

pid_t MateDesktop::powerManagerPid() const { return powerManager_; }
pid_t MateDesktop::sessionManagerPid() const { return sessionManager_; }

std::size_t MateDesktop::powerManagerSaid() const {
  return session_->log("mate-power-manager").size();
}

bool MateDesktop::blankedSince(std::size_t said) {
  const std::string text = session_->log("mate-power-manager");
  return said < text.size() && text.find(kBlanks, said) != std::string::npos;
}

bool MateDesktop::waitForBlank(std::size_t said, std::chrono::milliseconds deadline) {
  return session_->waitForLog(
      "mate-power-manager",
      [&](const std::string& text) {
        return said < text.size() && text.find(kBlanks, said) != std::string::npos;
      },
      deadline);
}

std::optional<Rect> MateDesktop::dialog() { return screen_->findOfType("mate-session", kDialog); }

void MateDesktop::chooseSuspendInTheShutdownDialog() {
  const auto bus = connectBus(buses_.sessionBusAddress(), 5s);
  sd::BusError error;
  if (sd_bus_call_method(bus.get(), "org.gnome.SessionManager", "/org/gnome/SessionManager",
                         "org.gnome.SessionManager", "Shutdown", &error, nullptr, "") < 0) {
    throw std::runtime_error(std::string("mate-session did not take Shutdown: ") +
                             (error.message != nullptr ? error.message : ""));
  }
  if (!screen_->waitFor([&] { return dialog().has_value(); })) {
    throw std::runtime_error("mate-session showed no shutdown dialog");
  }
  const Rect shown = *dialog();
  const auto window = screen_->windowOfType("mate-session", kDialog);
  // No window manager gives the dialog the keyboard: the screen's focus follows the pointer.
  screen_->hover(shown.centreX(), shown.centreY());
  screen_->key("alt+u");
  if (!screen_->waitFor([&] { return screen_->windowOfType("mate-session", kDialog) != window; })) {
    throw std::runtime_error("the shutdown dialog stayed after S_uspend");
  }
}

bool MateDesktop::waitForInhibitorsDialog(std::chrono::milliseconds deadline) {
  // The shutdown dialog is gone by now: a dialog of mate-session's is this one.
  return screen_->waitFor([&] { return dialog().has_value(); }, deadline);
}

void MateDesktop::chooseSuspendAnyway() {
  const auto found = dialog();
  if (!found) throw std::runtime_error("mate-session shows no dialog of the programs that inhibit");
  const Rect shown = *found;
  const auto window = screen_->windowOfType("mate-session", kDialog);
  // Its last button, the one before the list going round backwards.
  screen_->hover(shown.centreX(), shown.centreY());
  screen_->keys({"shift+Tab", "space"});
  if (!screen_->waitFor([&] { return screen_->windowOfType("mate-session", kDialog) != window; })) {
    throw std::runtime_error("the dialog of the programs that inhibit suspend stayed");
  }
}

}  // namespace tarnwick::testing
