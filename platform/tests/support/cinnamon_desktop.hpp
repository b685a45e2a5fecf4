// SPDX-License-Identifier: GPL-3.0-or-later

// The real Cinnamon desktop for end-to-end tests (5.6 on Debian 12, 6.4 on Debian 13), as far as
// it runs here without a display or GPU: on an Xvfb of its own (the shell and its compositor,
// muffin, draw with Mesa's software renderer) and the private buses, cinnamon-session (which owns
// org.gnome.SessionManager) running a session of the test's own whose one component is Cinnamon's
// power daemon, csd-power; the shell, cinnamon, with one panel holding only the XApp status
// applet; and xapp-sn-watcher, the org.kde.StatusNotifierWatcher that shows StatusNotifierItems in
// that applet. Left click on an item activates it; right click shows its menu (drawn by
// xapp-sn-watcher).
//
// The private session bus activates nothing, so dconf-service and xapp-sn-watcher (which
// Cinnamon would have started from /etc/xdg/autostart) are started here, like the shell.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/tests/support/desktop_session.hpp"
#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/tray_user.hpp"
#include "platform/tests/support/xvfb_screen.hpp"

namespace tarnwick::testing {

class CinnamonDesktop final : public DesktopPanel {
 public:
  // How long without input before csd-power blanks the screen and before it suspends the
  // computer, as short as its settings go: it blanks 10 s after its own setting says, the time it
  // leaves a screensaver to fade in, and the shortest setting is a second.
  static constexpr std::chrono::seconds kScreensaverFade{10};
  static constexpr std::chrono::seconds kBlankAfter{11};
  static constexpr std::chrono::seconds kSuspendAfter{15};

  // Empty when it can run here; otherwise what is missing.
  static std::optional<std::string> unavailableReason();

  // Starts it all under `directory` and returns once the panel is on screen. Throws
  // std::runtime_error with the daemons' logs if anything fails.
  CinnamonDesktop(PrivateBuses& buses, const std::string& directory);
  ~CinnamonDesktop() override;
  CinnamonDesktop(const CinnamonDesktop&) = delete;
  CinnamonDesktop& operator=(const CinnamonDesktop&) = delete;

  XvfbScreen& screen() override { return *screen_; }
  DesktopSession& session() override { return *session_; }

  // The panel along the bottom of the screen.
  [[nodiscard]] Rect panel() const;
  // A square of the panel's height around the rightmost icon of the status applet (the only
  // applet, at the panel's right end).
  Rect itemSlot() override;
  // True when the finished panel shows an icon.
  bool itemShown() override;

  // cinnamon-session's pid: it takes a logind lock of its own for the session's suspend
  // inhibitions.
  [[nodiscard]] pid_t sessionManagerPid() const { return sessionManager_; }
  // csd-power's pid: it asks logind to suspend when the session has been idle long enough.
  [[nodiscard]] pid_t powerManagerPid() const { return powerManager_; }

  // How many times csd-power has blanked the screen so far, by its own word (its idle mode going
  // to "blank"; what it does then, DPMS on Debian 12 and muffin's power saving on 13, leaves no
  // mark on an Xvfb, which has no DPMS); and a wait for it to have blanked `count` times.
  std::size_t blanks();
  bool waitForBlanks(std::size_t count, std::chrono::milliseconds deadline);

 private:
  std::unique_ptr<XvfbScreen> screen_;
  std::unique_ptr<DesktopSession> session_;
  pid_t sessionManager_ = -1;
  pid_t powerManager_ = -1;
};

}  // namespace tarnwick::testing
