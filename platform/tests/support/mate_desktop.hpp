// SPDX-License-Identifier: GPL-3.0-or-later

// The real MATE 1.26 desktop for end-to-end tests (mate-panel 1.27), on Debian 12 and 13 alike,
// as far as it runs here without a display or GPU: on an Xvfb of its own and the private buses,
// mate-session (org.gnome.SessionManager), UPower and mate-power-manager (which goes by the
// session manager's inhibitions), and mate-panel with one panel holding only its notification
// area, whose applet is also the org.kde.StatusNotifierWatcher and shows StatusNotifierItems.
//
// The private session bus activates nothing, so what MATE would have activated (dconf-service,
// the notification area's applet factory) is started here. UPower runs in a mount namespace of
// its own with a fresh /var/lib/upower. No window manager runs: menus are override-redirect
// popups all the same.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/tests/support/desktop_session.hpp"
#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/tray_user.hpp"
#include "platform/tests/support/xvfb_screen.hpp"

namespace tarnwick::testing {

class MateDesktop final : public DesktopPanel {
 public:
  // Empty when it can run here; otherwise what is missing.
  static std::optional<std::string> unavailableReason();

  // Starts it all under `directory` and returns once the notification area is on screen.
  // Throws std::runtime_error with the daemons' logs if anything fails.
  MateDesktop(PrivateBuses& buses, const std::string& directory);
  ~MateDesktop() override;
  MateDesktop(const MateDesktop&) = delete;
  MateDesktop& operator=(const MateDesktop&) = delete;

  XvfbScreen& screen() override { return *screen_; }
  DesktopSession& session() override { return *session_; }

  // The notification area's window on the panel.
  std::optional<Rect> tray();
  // The rightmost slot of the notification area, where a single item shows.
  Rect itemSlot() override;
  // True when an icon is drawn in that slot on the panel's finished background.
  bool itemShown() override;

  // What mate-power-manager last said in its log of the session manager's inhibitions: whether
  // idleness and suspend are inhibited.
  struct PowerManagerView {
    bool idle = false;
    bool suspend = false;
    friend bool operator==(const PowerManagerView&, const PowerManagerView&) = default;
  };
  std::optional<PowerManagerView> powerManagerSays();
  // True once it says so; false at the deadline.
  bool waitForPowerManager(PowerManagerView view,
                           std::chrono::milliseconds deadline = std::chrono::seconds(10));

  // How long the desktop waits without input, as set here before it starts. mate-session counts
  // the session idle after idle-delay minutes (org.mate.session; a minute is the shortest), and
  // only then does mate-power-manager arm its timer to suspend the computer (sleep-computer-ac,
  // in seconds). It blanks the screen sleep-display-ac seconds after it has first seen the
  // screen idle (idle-dim-time, in seconds), session idle or not.
  static constexpr std::chrono::seconds kSessionIdleAfter{60};
  static constexpr std::chrono::seconds kSuspendAfterSessionIdle{10};
  // When its request to suspend reaches logind, after the session went idle: its timer, and some
  // five seconds more of its own (measured 15.1 to 16.0 s on Debian 12 and 13, on busy cores
  // too). Its idle suspend not coming in twice that is its idle suspend held back.
  static constexpr std::chrono::seconds kRequestAfterSessionIdle{16};
  static constexpr std::chrono::seconds kScreenIdleAfter{5};
  static constexpr std::chrono::seconds kBlankAfterScreenIdle{5};

  pid_t powerManagerPid() const;
  pid_t sessionManagerPid() const;

  // How much mate-power-manager has logged so far; and whether it has said since then, in its
  // debug messages, that it blanks the screen (its idle state going to "blank"). Xvfb has no DPMS,
  // so the screen itself never goes dark here: the power manager's word is what there is to see.
  std::size_t powerManagerSaid() const;
  bool blankedSince(std::size_t said);
  // True once it has; false at the deadline.
  bool waitForBlank(std::size_t said, std::chrono::milliseconds deadline);

  // Suspend as MATE's menu asks for it. The panel's Shut Down… asks the session manager to
  // shut down (Shutdown on org.gnome.SessionManager), which shows its dialog; its S_uspend
  // button then has mate-session ask logind to suspend. While some program inhibits suspend
  // through mate-session, it first shows its dialog of the programs that do, whose Suspend
  // Anyway goes on. Returns once the shutdown dialog is gone; throws when it never shows.
  void chooseSuspendInTheShutdownDialog();
  // True once mate-session shows its dialog of the programs that inhibit suspend; false at the
  // deadline.
  bool waitForInhibitorsDialog(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Suspend Anyway in that dialog; returns once it is gone.
  void chooseSuspendAnyway();

 private:
  std::optional<Rect> dialog();

  PrivateBuses& buses_;
  std::unique_ptr<XvfbScreen> screen_;
  std::unique_ptr<DesktopSession> session_;
  pid_t sessionManager_ = 0;
  pid_t powerManager_ = 0;
};

}  // namespace tarnwick::testing
