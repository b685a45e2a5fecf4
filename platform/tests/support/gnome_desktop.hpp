// SPDX-License-Identifier: GPL-3.0-or-later

// The real GNOME desktop for end-to-end tests: gnome-session (a session of the test's own, without
// systemd) starting gnome-shell --headless on a virtual monitor, with the AppIndicator
// extension as the tray, and GNOME's power manager gsd-power (with UPower), on the private buses
// of a PrivateBuses (gnome-shell needs logind). The session's settings are in a dconf of its own,
// set before it starts (see kIdleDelay). The shell has its screen shield where it comes from
// GDM, which cannot run here: a stand-in on the private system bus answers for it, and one for
// the service manager, without which logind cannot tell that the machine can suspend.
//
// A small extension of the test's own opens org.gnome.Shell.Eval and org.gnome.Shell.Screenshot
// to the test (GNOME 43 has them only in unsafe mode), hides the overview the session starts in,
// takes a bus name once the shell has finished starting, and says on the bus whenever the shell
// has painted a frame, a menu has gained an entry or a notification has come. The test sees the
// shell as a user does: it reads what is on the stage through Eval, clicks with a virtual pointer,
// and takes screenshots. Every wait re-checks its condition after each painted frame, until a
// deadline: nothing is polled.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/subprocess.hpp"
#include "platform/tests/support/xfce_tray.hpp"

namespace tarnwick::testing {

class GnomeDesktop {
 public:
  // One entry of a menu on screen, from top to bottom.
  struct MenuEntry {
    enum class Kind { item, separator, submenu };
    Kind kind = Kind::item;
    std::string label;
    Rect area;
    bool sensitive = true;  // disabled entries (headers among them) are drawn too
    bool checked = false;   // a check mark or a dot
  };

  // The AppIndicator extension as the tray, or GNOME as it comes: no tray at all.
  enum class Tray { appIndicator, none };

  // Empty when it can run here; otherwise what is missing.
  static std::optional<std::string> unavailableReason();
  static std::optional<std::string> unavailableReason(Tray tray);

  // How the session is set, in its settings before anything starts: after kIdleDelay without
  // input gnome-session says the session is idle, GNOME Shell raises its screen shield (the
  // screen lock, set not to lock; it fades in over up to kShieldFade where the shell animates)
  // and gsd-power turns the displays off; after kSuspendDelay without input gsd-power suspends
  // the computer. Long enough that the other tests, which click, never see any of it.
  static constexpr std::chrono::seconds kIdleDelay{20};
  static constexpr std::chrono::seconds kShieldFade{10};
  static constexpr std::chrono::seconds kSuspendDelay{25};

  // Starts gnome-session on the buses of `buses` with its folders (home, XDG folders, runtime
  // folder) under `directory`, and returns once the shell has finished starting, its overview is
  // hidden, the tray's watcher (if any) is on the bus and gsd-power (with UPower, which it needs)
  // is running. Throws std::runtime_error
  // with the logs if anything fails. gnome-session and the helper extension are started as the
  // installed versions want them: GNOME 43's builtin session mode, GNOME 48's service mode; an
  // extension script before 45, an ES module since.
  GnomeDesktop(PrivateBuses& buses, const std::string& directory, Tray tray = Tray::appIndicator);
  // Logs out and waits for the session to end; whatever is left of it is killed.
  ~GnomeDesktop();
  GnomeDesktop(const GnomeDesktop&) = delete;
  GnomeDesktop& operator=(const GnomeDesktop&) = delete;

  // The environment of a program started in this session: its XDG folders, displays and desktop.
  const Subprocess::Env& environment() const;
  // $XDG_DATA_HOME and $XDG_CONFIG_HOME of the session.
  const std::string& dataHome() const;
  const std::string& configHome() const;

  // org.gnome.Shell.Eval: the value of `script` as JSON text, and parsed (undefined as null).
  // Throws with the shell's error.
  std::string eval(const std::string& script);
  nlohmann::json evalJson(const std::string& script);

  // The icon the tray shows for the item registered as `busName`, if it is on screen.
  std::optional<Rect> trayIcon(const std::string& busName);
  // What that icon draws: "file:PATH" (an icon file, from the item's icon theme among others),
  // "name:NAMES" (an icon of the desktop's theme), "pixmap" (the item's own pixels), or
  // "placeholder" (the tray's sign of an icon it could not load). None while there is no icon.
  std::optional<std::string> trayIconImage(const std::string& busName);
  // The entries of the icon's menu while it is open (those of open submenus included).
  std::optional<std::vector<MenuEntry>> openMenu(const std::string& busName);
  // Whether the tray has read the icon's menu: until then a click on the icon opens nothing.
  bool menuRead(const std::string& busName);
  // For a failure message: the items the tray's watcher lists, the extension's icons as they
  // stand, who owned the watcher's name, and the latest calls and signals on the items' and the
  // watcher's objects.
  std::string trayReport();
  // Whether the icon's menu is on screen, opening, open or still fading away.
  bool menuShown(const std::string& busName);

  // A notification in the shell's message tray, under the source (the application) it came from.
  struct Notification {
    std::string source;
    std::string title;
    std::string body;
  };
  std::vector<Notification> notifications();

  // The shell's process, and gsd-power's: the callers of logind's Suspend that GNOME makes.
  pid_t shellPid() const;
  pid_t powerManagerPid() const;

  // Whether GNOME Shell's screen shield is up, as org.gnome.ScreenSaver's GetActive says.
  bool screenSaverActive();
  // The displays' power-save mode as mutter keeps it (org.gnome.Mutter.DisplayConfig's
  // PowerSaveMode): 0 on, 3 off, which gsd-power sets when it blanks the screen.
  int displayPowerSaveMode();
  // Both together: the screen is blank.
  bool screenBlank() { return screenSaverActive() && displayPowerSaveMode() != 0; }

  // The shell's pointer moves a little, as under a person's hand: input, which ends the
  // session's idle time and lowers the screen shield.
  void nudgePointer();
  // Suspend in the shell's system menu, as its item does it (the shell asks logind to Suspend,
  // and says nothing to the user whatever logind answers). False when the menu offers none.
  bool suspendFromSystemMenu();

  // True once pred() holds: checked now, after every frame the shell paints, whenever a menu
  // gains an entry or the message tray a notification, and whenever the screen shield or the
  // displays' power-save mode changes. False at the deadline.
  bool waitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds deadline = std::chrono::seconds(10));

  // A primary click, or two within the double-click time, at (x, y) with the shell's own
  // pointer; the pointer then leaves for a corner where it shows nothing.
  void click(int x, int y);
  void doubleClick(int x, int y);
  // The whole screen, through org.gnome.Shell.Screenshot, as a PNG at `path`.
  void screenshot(const std::string& path);

  // The session's logs, for a failure message.
  std::string logs() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// GNOME as it comes: the same desktop without the AppIndicator extension, so with no tray at all.
class GnomeDesktopWithoutTray final : public GnomeDesktop {
 public:
  static std::optional<std::string> unavailableReason() {
    return GnomeDesktop::unavailableReason(Tray::none);
  }
  GnomeDesktopWithoutTray(PrivateBuses& buses, const std::string& directory)
      : GnomeDesktop(buses, directory, Tray::none) {}
};

}  // namespace tarnwick::testing
