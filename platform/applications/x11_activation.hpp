// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// Bringing an application to the front on an X11 desktop: ask the window manager, the way
// pagers and task bars do, to activate the newest window whose _NET_WM_PID is the process.

#include <systemd/sd-event.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "platform/applications/desktop_applications.hpp"
#include "platform/bus/sd_bus.hpp"
#include "platform/files/files.hpp"

namespace tarnwick {

// True when the session's windows are X11 windows: XDG_SESSION_TYPE says "x11", or it says
// nothing useful and there is a DISPLAY but no WAYLAND_DISPLAY. Under Wayland the X server is
// only XWayland, whose window list misses every native window.
[[nodiscard]] bool isX11Session(const EnvironmentLookup& getenv);
// True when the session's windows are a Wayland compositor's: XDG_SESSION_TYPE says "wayland",
// or it says nothing useful and there is a WAYLAND_DISPLAY.
[[nodiscard]] bool isWaylandSession(const EnvironmentLookup& getenv);

// Talks to the X server only when asked to activate: it reads _NET_CLIENT_LIST on the root
// window, then _NET_WM_PID of each window, then sends _NET_ACTIVE_WINDOW (source "pager", no
// timestamp) for the last window of the process in that list. Every reply is read from the
// main loop as it arrives; a lookup that gets no answer within kTimeout is dropped. Clicks that
// come while a lookup runs wait their turn (a few at most). Use from the loop's thread.
class X11WindowActivator final : public ApplicationActivator {
 public:
  static constexpr std::chrono::milliseconds kTimeout{2000};
  static constexpr std::size_t kMaxQueued = 4;
  static constexpr std::uint32_t kMaxWindows = 4096;

  // Connects to `display` (null: $DISPLAY), which waits for the server's greeting and three
  // atoms once. Fails when there is no X server to reach.
  static Result<std::unique_ptr<X11WindowActivator>> connect(
      sd_event* loop, const char* display = nullptr, std::chrono::milliseconds timeout = kTimeout);
  ~X11WindowActivator() override;
  X11WindowActivator(const X11WindowActivator&) = delete;
  X11WindowActivator& operator=(const X11WindowActivator&) = delete;

  // Any process can own windows; whether this one does is only known when asked. False once
  // the connection to the X server is lost.
  [[nodiscard]] bool canActivate(const DesktopEntryInfo& entry) const override;
  // The activation token is not needed: the window manager takes a pager's request as it is.
  // Queues the lookup of the process's windows; a full queue or an entry canActivate() refuses
  // is an error.
  Status activate(const DesktopEntryInfo& entry, std::string_view activationToken) override;
  // A lookup is running or waiting.
  [[nodiscard]] bool busy() const { return lookup_.has_value() || !queued_.empty(); }

 private:
  struct Disconnect {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
  };
  struct Lookup {
    std::int32_t pid = 0;
    unsigned listRequest = 0;
    bool listed = false;
    std::vector<std::pair<xcb_window_t, unsigned>> pidRequests;  // in list order
    std::size_t answered = 0;
    std::optional<xcb_window_t> chosen;
    sd::Source deadline;
  };

  X11WindowActivator() = default;
  static int onReadable(sd_event_source* source, int fd, std::uint32_t events, void* userdata);
  static int onDeadline(sd_event_source* source, std::uint64_t usec, void* userdata);

  void startNext();
  void process();
  bool advance();  // one step of the running lookup; false while waiting for the server
  void finish();   // sends the activation, if a window was found, and starts the next lookup
  void abandon();  // discards the replies still to come
  void disconnect();

  std::unique_ptr<xcb_connection_t, Disconnect> connection_;
  sd_event* loop_ = nullptr;
  std::chrono::milliseconds timeout_ = kTimeout;
  sd::Source readable_;
  xcb_window_t root_ = 0;
  xcb_atom_t clientList_ = 0;
  xcb_atom_t wmPid_ = 0;
  xcb_atom_t activeWindow_ = 0;
  std::optional<Lookup> lookup_;
  std::deque<std::int32_t> queued_;
};

}  // namespace tarnwick
