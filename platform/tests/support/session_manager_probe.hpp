// SPDX-License-Identifier: GPL-3.0-or-later

// The session manager's side of the tests on desktops whose session manager speaks
// org.gnome.SessionManager (GNOME's gnome-session, MATE's mate-session, Cinnamon's
// cinnamon-session): what it says of the session's inhibitions, another program's inhibition
// taken through it, and the program's menu read as a tray host reads it. All on connections of
// the harness's own, so that nothing the program does can colour what they see.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testing {

// The session manager's inhibit flags.
enum SessionFlag : std::uint32_t {
  kInhibitLogout = 1,
  kInhibitSwitchUser = 2,
  kInhibitSuspend = 4,
  kInhibitIdle = 8,
};

// The session's presence, as org.gnome.SessionManager.Presence says it.
inline constexpr std::uint32_t kPresenceIdle = 3;

// One of the session manager's inhibitor objects.
struct SessionInhibitor {
  std::string path;
  std::string appId;
  std::string reason;
  std::uint32_t flags = 0;
};

class SessionManagerProbe {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to the session bus at `address` and follows what org.gnome.SessionManager
  // announces (InhibitorAdded, InhibitorRemoved, PropertiesChanged, and its Presence's
  // StatusChanged).
  explicit SessionManagerProbe(const std::string& address);
  ~SessionManagerProbe();
  SessionManagerProbe(const SessionManagerProbe&) = delete;
  SessionManagerProbe& operator=(const SessionManagerProbe&) = delete;

  // IsInhibited(flags): whether any of `flags` is inhibited. Throws when it does not answer.
  bool isInhibited(std::uint32_t flags);
  // The InhibitedActions property; nullopt where the session manager has none.
  std::optional<std::uint32_t> inhibitedActions();
  // GetInhibitors, each object read.
  std::vector<SessionInhibitor> inhibitors();
  // Inhibitors under the application id `appId`.
  std::vector<SessionInhibitor> inhibitorsOf(const std::string& appId);

  // The flags of `appId`'s inhibitors, in the session manager's order.
  std::vector<std::uint32_t> flagsOf(const std::string& appId);

  // Follows the menu of the StatusNotifierItem at `service` (its LayoutUpdated), from now on.
  void followMenu(const std::string& service);
  // The top level of the followed menu as a host shows it (menuLabels in menu_labels.hpp).
  std::string menuLabels();

  // True once pred() holds: checked now, then again after every message that comes from the
  // session manager or the followed menu. False at the deadline.
  bool waitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // When the session manager last announced an inhibitor added or removed; and each of the two
  // alone. Forgetting them, a test can wait for the next.
  [[nodiscard]] std::optional<Clock::time_point> lastAnnouncement() const;
  [[nodiscard]] std::optional<Clock::time_point> lastAdded() const;
  [[nodiscard]] std::optional<Clock::time_point> lastRemoved() const;
  void forgetAnnouncements();

  // The session's presence as the session manager last announced it since the probe started
  // (StatusChanged: 0 available, 3 idle); nullopt while it has announced none.
  [[nodiscard]] std::optional<std::uint32_t> presence() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Another program's inhibition through org.gnome.SessionManager.Inhibit, on a connection of its
// own, held until dropped.
class SessionInhibition {
 public:
  // Throws std::runtime_error when the session manager refuses.
  SessionInhibition(const std::string& address, const std::string& appId, const std::string& reason,
                    std::uint32_t flags);
  ~SessionInhibition();  // drop()
  SessionInhibition(const SessionInhibition&) = delete;
  SessionInhibition& operator=(const SessionInhibition&) = delete;

  [[nodiscard]] std::uint32_t cookie() const noexcept { return cookie_; }
  // Uninhibit(cookie), answered; then leaves the bus.
  void drop();

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
  std::uint32_t cookie_ = 0;
};

}  // namespace tarnwick::testing
