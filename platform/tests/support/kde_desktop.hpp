// SPDX-License-Identifier: GPL-3.0-or-later

// The real KDE Plasma desktop for end-to-end tests, headless: Xvfb, kactivitymanagerd,
// kglobalaccel, kded with its StatusNotifierWatcher, ksmserver (org.freedesktop.ScreenSaver),
// PowerDevil and plasmashell with one panel holding its system tray, on the private session bus
// of a PrivateBuses started with a seeded logind session (busOptions()). Every program of the
// desktop runs in that session's cgroup, so logind gives PowerDevil a session with a seat, and
// PowerDevil then honours logind's locks as it does on a real desktop. The Plasma started is the
// one installed: 5.27 (kded5, kglobalaccel5) on Debian 12, 6.3 (kded6, kglobalacceld) on Debian 13.
//
// The test sees the screen as a user does (pixels, Plasma's own popup menus, clicks with
// xdotool: an XvfbScreen, read here the way Plasma draws), and asks the desktop's own services
// what they hold through a PlasmaProbe.
//
// Every wait re-checks its condition on an event (a change on the screen, a window mapped or
// unmapped, a signal on the bus) until a deadline: nothing is polled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/subprocess.hpp"
#include "platform/tests/support/xvfb_screen.hpp"

namespace tarnwick::testing {

class KdeDesktop {
 public:
  // What PrivateBuses must be started with for this desktop: a seeded session of KDE.
  static PrivateBusesOptions busOptions();
  // PowerDevil's idle times, in its settings before it starts: with no input for kIdleSuspend
  // it asks logind to suspend, unless something inhibits that; after kDisplayOff it would turn
  // the display off. As short as PowerDevil takes them: it registers a second idle time 5 s
  // before the suspend's, to fade the screen out.
  static constexpr std::chrono::seconds kIdleSuspend{15};
  static constexpr std::chrono::seconds kDisplayOff{10};

  // Empty when it can run here; otherwise what is missing (root, cgroups, Xvfb, Plasma...).
  static std::optional<std::string> unavailableReason();
  // The major version of the Plasma installed: 5 or 6.
  static int plasmaVersion();

  // Starts the desktop on the buses of `buses` (started with busOptions()), its settings and logs
  // in `directory`, and returns once the panel is on screen and plasmashell's tray has registered
  // as a StatusNotifierHost. Throws std::runtime_error with the logs if anything fails.
  KdeDesktop(PrivateBuses& buses, const std::string& directory);
  // Stops every program it started, the last started first.
  ~KdeDesktop();
  KdeDesktop(const KdeDesktop&) = delete;
  KdeDesktop& operator=(const KdeDesktop&) = delete;

  // ":N", the desktop's screen.
  const std::string& display() const;
  // That screen, read and clicked as on any desktop. Plasma's menus are read by popups() and
  // entries() below, which know them by their window type and their borders.
  XvfbScreen& screen();
  // What a program of this desktop finds in its environment: the screen, the session bus, the
  // XDG folders of the desktop's user, XDG_CURRENT_DESKTOP=KDE.
  Subprocess::Env environment() const;
  // Starts `argv` in the desktop's logind session with environment() plus `extra` (entries of
  // `extra` win). Its pid is the program's own.
  std::unique_ptr<Subprocess> start(std::vector<std::string> argv,
                                    const Subprocess::Env& extra = {},
                                    SubprocessOptions options = {});

  // The pid of one of the desktop's programs: "kactivitymanagerd", "kglobalaccel", "kded",
  // "ksmserver", "powerdevil" or "plasmashell". Throws std::out_of_range for another name.
  pid_t pidOf(const std::string& program) const;

  // Whether kded's StatusNotifierWatcher, started before plasmashell, said a host had
  // registered before plasmashell's tray did.
  bool watcherHadAHostBeforeTheTray() const;

  // The panel at the bottom of the screen, if it is shown.
  std::optional<Rect> panel();
  // The icons drawn in the panel's system tray, left to right (the tray holds status items only,
  // none of Plasma's own applets, so a single item is the only icon there).
  std::vector<Rect> trayIcons();
  // Plasma's popup menus on screen, the first opened first.
  std::vector<Rect> popups();
  // The entries of a popup menu from top to bottom, as rows of drawn pixels (separators left
  // out, disabled entries and headers included: they are drawn).
  std::vector<Rect> entries(const Rect& menu);
  // The part of `area` that is on screen.
  Image grab(const Rect& area);

  // True once pred() holds: checked now and after every change on the screen. False at the
  // deadline.
  bool waitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds deadline = std::chrono::seconds(10));

  using Button = XvfbScreen::Button;
  using Pointer = XvfbScreen::Pointer;
  // Clicks, then parks the pointer at the screen's edge, so no hover highlight stays in the
  // picture; or leaves it where it clicked, as on an entry that opens a submenu (Qt's menus close
  // a submenu that the pointer leaves, and take no notice of the first move into a menu, so a
  // click opens a submenu where a hover would not).
  void click(int x, int y, Button button = Button::left, Pointer after = Pointer::parked);
  void key(const std::string& name);
  // Saves the whole screen as a PNG.
  void screenshot(const std::string& path);

  // The desktop's programs' logs, for failure messages.
  std::string logs() const;

 private:
  friend class KdeWaylandDesktop;  // starts the same desktop on another display server
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The same desktop in a Wayland session (Plasma 6 only): kwin_wayland on a virtual output with
// XWayland, the same services, plasmashell a Wayland client, in a seeded "wayland" logind
// session. No screen is read here (KWin draws in software, and shows no one its pixels): the
// test clicks through KWin's fake-input protocol where the tray puts its first icon, and sees
// what the clicks did on the buses.
class KdeWaylandDesktop {
 public:
  static PrivateBusesOptions busOptions();
  static std::optional<std::string> unavailableReason();

  // Returns once plasmashell's tray has registered as a StatusNotifierHost and KWin shows its
  // panel. Throws with the logs.
  KdeWaylandDesktop(PrivateBuses& buses, const std::string& directory);
  ~KdeWaylandDesktop();
  KdeWaylandDesktop(const KdeWaylandDesktop&) = delete;
  KdeWaylandDesktop& operator=(const KdeWaylandDesktop&) = delete;

  // The first icon of the tray, whose panel holds only the tray, at the left of the bottom edge
  // of the 1024x768 output (as plasmashell 6.3 lays it out).
  static constexpr int kFirstIconX = 20;
  static constexpr int kFirstIconY = 746;

  // The pid of one of the desktop's programs, named as KdeDesktop::pidOf names them ("kwin" too).
  pid_t pidOf(const std::string& program) const;
  // The panel where KWin placed it.
  const Rect& panel() const { return panel_; }
  // How many popup menus of plasmashell's KWin has shown so far, and a wait until it has shown
  // `count` in all (false at the deadline, or if plasmashell ended). Key presses reach a menu
  // only once KWin shows it, which comes after plasmashell has read the menu and announced its
  // opening on the bus.
  std::size_t menusShown();
  bool waitForMenusShown(std::size_t count,
                         std::chrono::milliseconds deadline = std::chrono::seconds(10));

  Subprocess::Env environment() const;
  std::unique_ptr<Subprocess> start(std::vector<std::string> argv,
                                    const Subprocess::Env& extra = {},
                                    SubprocessOptions options = {});
  // A click at (x, y), the left button or the right one; key presses by Linux key code, to the
  // surface that has the keyboard (an open menu). Each returns once KWin has taken the events.
  void click(int x, int y, bool right = false);
  void keys(const std::vector<int>& codes);
  // The pointer moves to (x, y): input, which ends the session's idle time as KWin counts it.
  void move(int x, int y);

  std::string logs() const;
  // KWin shows no one its pixels here: there is no screenshot to save.
  void screenshot(const std::string&) {}

 private:
  void input(std::vector<std::string> arguments);
  struct WindowWatch;  // what KWin says it shows of plasmashell
  std::unique_ptr<KdeDesktop::Impl> impl_;
  std::unique_ptr<WindowWatch> windows_;
  Rect panel_{};
};

// One inhibition as PowerDevil lists it (ListInhibitions, InhibitionsChanged): no cookie, pid
// or kind, only the application's name and the reason.
struct PlasmaInhibition {
  std::string application;
  std::string reason;
  friend bool operator==(const PlasmaInhibition&, const PlasmaInhibition&) = default;
};

// A client of the desktop's session bus with a connection of its own: PowerDevil's PolicyAgent
// (what it holds, its announcements with the time each came), and one tray item's dbusmenu as the
// tray reads it. Everything it hears comes in on one connection, in the order it was sent, so
// the times of an announcement and of the menu's change that follows it compare.
class PlasmaProbe {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::uint32_t kInterruptSession = 1;      // system sleep
  static constexpr std::uint32_t kChangeScreenSettings = 4;  // display sleep and blanking

  struct InhibitionsChange {
    Clock::time_point at;  // when it came in
    std::vector<PlasmaInhibition> added;
    std::vector<std::string> removed;  // applications
  };

  explicit PlasmaProbe(const std::string& sessionAddress);
  ~PlasmaProbe();
  PlasmaProbe(const PlasmaProbe&) = delete;
  PlasmaProbe& operator=(const PlasmaProbe&) = delete;

  // PolicyAgent.HasInhibition(flags).
  bool hasInhibition(std::uint32_t flags);
  // PolicyAgent.ListInhibitions().
  std::vector<PlasmaInhibition> listInhibitions();
  // PowerDevil's own Suspend, as its sleep button and Plasma's power applet ask for it
  // (Actions.SuspendSession.suspendToRam): PowerDevil then asks logind to suspend, whatever it
  // holds itself.
  void suspendToRam();
  // PolicyAgent's InhibitionsChanged signals so far, the first first.
  const std::vector<InhibitionsChange>& inhibitionsChanges();

  // Follows the tray item that process `pid` registered with the StatusNotifierWatcher. False
  // if none did by the deadline.
  bool followItem(pid_t pid, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // The top level of the item's menu (GetLayout), separators as "---", joined by '|' with one
  // after each: "Prevent Sleep|---|Start at Login|...".
  std::string menu();
  // How many LayoutUpdated signals the item's menu has sent so far.
  int layoutUpdates();

  // True once pred() holds: checked now and after every signal that comes in from PowerDevil or
  // the item. False at `end`.
  bool waitUntil(const std::function<bool()>& pred, Clock::time_point end);
  bool waitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    return waitUntil(pred, Clock::now() + deadline);
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::testing
