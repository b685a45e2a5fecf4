// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/applications/x11_activation.hpp"

#include <xcb/xcbext.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace tarnwick {

namespace {

// Source indication of _NET_ACTIVE_WINDOW: the request comes from a pager or task bar, on the
// user's behalf; window managers honour those without a timestamp.
constexpr std::uint32_t kSourcePager = 2;

// xcb hands out replies, errors and events allocated with malloc, so they must go back through
// free; unique_ptr's default deleter would call delete on them.
template <typename T>
struct FreeDeleter {
  void operator()(T* pointer) const { std::free(pointer); }  // NOLINT(*-no-malloc): xcb's own
};
template <typename T>
using XcbPointer = std::unique_ptr<T, FreeDeleter<T>>;

// A variable set to an empty string counts as unset.
bool isSet(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

// This and isWaylandSession() are never both true for the same environment. With XDG_SESSION_TYPE
// at "tty" and both DISPLAY and WAYLAND_DISPLAY set, this gives false and the other true; with
// none of them set, both give false.
bool isX11Session(const EnvironmentLookup& getenv) {
  const char* type = getenv("XDG_SESSION_TYPE");
  if (isSet(type)) {
    const std::string_view kind(type);
    if (kind == "x11") return true;
    if (kind == "wayland") return false;
  }
  return isSet(getenv("DISPLAY")) && !isSet(getenv("WAYLAND_DISPLAY"));
}

bool isWaylandSession(const EnvironmentLookup& getenv) {
  const char* type = getenv("XDG_SESSION_TYPE");
  if (isSet(type)) {
    const std::string_view kind(type);
    if (kind == "wayland") return true;
    if (kind == "x11") return false;
  }
  return isSet(getenv("WAYLAND_DISPLAY"));
}

Result<std::unique_ptr<X11WindowActivator>> X11WindowActivator::connect(
    sd_event* loop, const char* display, std::chrono::milliseconds timeout) {
  int screenNumber = 0;
  // xcb_connect() returns an object even when it fails, and that object has to be disconnected
  // too, so its owner is in place before the error check.
  std::unique_ptr<xcb_connection_t, Disconnect> connection(xcb_connect(display, &screenNumber));
  if (const int failure = xcb_connection_has_error(connection.get()); failure != 0) {
    return Error{0, "org.tarnwick.Error.X11",
                 "cannot reach the X server (xcb error " + std::to_string(failure) + ")"};
  }
  const xcb_setup_t* setup = xcb_get_setup(connection.get());
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  // For a display of ":0.1" screenNumber is 1, and one step leads to the second screen.
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return Error{0, "org.tarnwick.Error.X11", "the X server has no screen"};

  std::unique_ptr<X11WindowActivator> activator(new X11WindowActivator());
  activator->root_ = screens.data->root;

  constexpr std::string_view kNames[] = {"_NET_CLIENT_LIST", "_NET_WM_PID", "_NET_ACTIVE_WINDOW"};
  xcb_intern_atom_cookie_t cookies[3];
  // All three requests go out before the first reply is awaited, so the atoms cost one round trip
  // rather than three.
  for (std::size_t i = 0; i < 3; ++i) {
    cookies[i] = xcb_intern_atom(connection.get(), 0, static_cast<std::uint16_t>(kNames[i].size()),
                                 kNames[i].data());
  }
  xcb_atom_t* atoms[] = {&activator->clientList_, &activator->wmPid_, &activator->activeWindow_};
  for (std::size_t i = 0; i < 3; ++i) {
    XcbPointer<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(connection.get(), cookies[i], nullptr));
    if (!reply || reply->atom == XCB_ATOM_NONE) {
      return Error{0, "org.tarnwick.Error.X11", "the X server did not name its atoms"};
    }
    *atoms[i] = reply->atom;
  }

  // The source keeps the activator's bare address. Moving the unique_ptr out to the caller leaves
  // the object where it is, so that address stays good.
  sd_event_source* source = nullptr;
  if (int r = sd_event_add_io(loop, &source, xcb_get_file_descriptor(connection.get()), EPOLLIN,
                              &X11WindowActivator::onReadable, activator.get());
      r < 0) {
    return errnoError(r, "watching the X server connection");
  }
  activator->readable_.reset(source);
  activator->loop_ = loop;
  activator->timeout_ = timeout;
  activator->connection_ = std::move(connection);
  return activator;
}

// Members go in reverse order of declaration, so the watch in readable_ is released before
// connection_ closes the descriptor it is on.
X11WindowActivator::~X11WindowActivator() = default;

bool X11WindowActivator::canActivate(const DesktopEntryInfo& entry) const {
  return entry.pid > 0 && connection_ != nullptr;
}

// Ok means only that the request was taken on; whether a window was found or raised is not
// reported.
Status X11WindowActivator::activate(const DesktopEntryInfo& entry, std::string_view) {
  if (!canActivate(entry)) {
    return Error{-ENOTSUP, {}, "no window of process " + std::to_string(entry.pid) + " to raise"};
  }
  // The running lookup has already left the queue, so with kMaxQueued at 4 up to five requests can
  // be pending.
  if (queued_.size() >= kMaxQueued) {
    return Error{-EBUSY, {}, "too many windows asked for at once to raise one more"};
  }
  queued_.push_back(entry.pid);
  if (!lookup_) startNext();
  return Ok{};
}

void X11WindowActivator::startNext() {
  // The body runs at most once per call: it leaves either lookup_ set or, after disconnect(), no
  // connection and an empty queue.
  while (!lookup_ && !queued_.empty() && connection_) {
    Lookup lookup;
    lookup.pid = queued_.front();
    queued_.pop_front();
    // The length counts 32-bit units, one per window id, so 4096 allows 16,384 bytes; windows past
    // that are not returned.
    const xcb_get_property_cookie_t cookie =
        xcb_get_property(connection_.get(), 0, root_, clientList_, XCB_ATOM_WINDOW, 0, kMaxWindows);
    lookup.listRequest = cookie.sequence;

    const std::uint64_t now = [&] {
      std::uint64_t usec = 0;
      (void)sd_event_now(loop_, CLOCK_MONOTONIC, &usec);
      return usec;
    }();
    sd_event_source* timer = nullptr;
    // sd-event counts in microseconds: 2000 ms becomes 2,000,000, added to the loop's time.
    const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(timeout_);
    if (sd_event_add_time(loop_, &timer, CLOCK_MONOTONIC,
                          now + static_cast<std::uint64_t>(timeout.count()), 0,
                          &X11WindowActivator::onDeadline, this) >= 0) {
      lookup.deadline.reset(timer);
    }
    lookup_ = std::move(lookup);
    if (xcb_flush(connection_.get()) <= 0) disconnect();
  }
}

int X11WindowActivator::onReadable(sd_event_source* /*source*/, int /*fd*/,
                                   std::uint32_t /*events*/, void* userdata) {
  static_cast<X11WindowActivator*>(userdata)->process();
  // A negative value would make sd-event switch the source off.
  return 0;
}

int X11WindowActivator::onDeadline(sd_event_source* /*source*/, std::uint64_t /*usec*/,
                                   void* userdata) {
  auto* self = static_cast<X11WindowActivator*>(userdata);
  // This has to come first, because startNext() does nothing while lookup_ is set. It also
  // releases the timer whose handler is running, which sd-event permits.
  self->abandon();
  self->startNext();
  return 0;
}

// Polling for events is also what takes replies off the socket into xcb's queue, where advance()
// picks them up without blocking. One wake-up may carry many replies, so this steps on until one
// is still outstanding or no lookup is left.
void X11WindowActivator::process() {
  if (!connection_) return;
  // Nothing is selected, but the server still tells every client some things (a new keyboard
  // mapping); they are of no use here.
  while (XcbPointer<xcb_generic_event_t> event{xcb_poll_for_event(connection_.get())}) {
  }
  if (xcb_connection_has_error(connection_.get()) != 0) {
    disconnect();
    return;
  }
  while (lookup_ && advance()) {
  }
  // A failed flush inside advance() ends the loop with false, just as waiting does; this check
  // tells the two apart.
  if (connection_ && xcb_connection_has_error(connection_.get()) != 0) disconnect();
}

// Takes the window list first, then one pid reply per call, and finishes on the call after the
// last reply.
bool X11WindowActivator::advance() {
  Lookup& lookup = *lookup_;
  xcb_connection_t* connection = connection_.get();
  if (!lookup.listed) {
    void* raw = nullptr;
    xcb_generic_error_t* rawError = nullptr;
    if (xcb_poll_for_reply(connection, lookup.listRequest, &raw, &rawError) == 0) return false;
    XcbPointer<xcb_get_property_reply_t> reply(static_cast<xcb_get_property_reply_t*>(raw));
    XcbPointer<xcb_generic_error_t> error(rawError);
    // Set even for an error or an unusable list: pidRequests then stays empty, and the next step
    // goes straight to finish() with no window chosen.
    lookup.listed = true;
    // A window manager that keeps no list (or a list of the wrong shape) leaves nothing to ask.
    if (reply && reply->type == XCB_ATOM_WINDOW && reply->format == 32) {
      const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
      const auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) /
                         sizeof(xcb_window_t);
      lookup.pidRequests.reserve(count);
      // Asking for every pid before reading any reply saves a round trip per window.
      for (std::size_t i = 0; i < count; ++i) {
        const xcb_get_property_cookie_t cookie =
            xcb_get_property(connection, 0, windows[i], wmPid_, XCB_ATOM_CARDINAL, 0, 1);
        lookup.pidRequests.emplace_back(windows[i], cookie.sequence);
      }
      if (xcb_flush(connection) <= 0) return false;
    }
    return true;
  }
  if (lookup.answered < lookup.pidRequests.size()) {
    const auto [window, request] = lookup.pidRequests[lookup.answered];
    void* raw = nullptr;
    xcb_generic_error_t* rawError = nullptr;
    if (xcb_poll_for_reply(connection, request, &raw, &rawError) == 0) return false;
    XcbPointer<xcb_get_property_reply_t> reply(static_cast<xcb_get_property_reply_t*>(raw));
    XcbPointer<xcb_generic_error_t> error(rawError);  // a window that is gone by now
    // Counted whatever the reply holds, so a window without a usable pid is passed over and the
    // lookup moves on.
    ++lookup.answered;
    if (reply && reply->type == XCB_ATOM_CARDINAL && reply->format == 32 &&
        xcb_get_property_value_length(reply.get()) == sizeof(std::uint32_t)) {
      std::uint32_t pid = 0;
      std::memcpy(&pid, xcb_get_property_value(reply.get()), sizeof pid);
      // A later match replaces an earlier one: with pids 10, 20, 10 in the list and 10 wanted, the
      // third window is chosen.
      if (pid == static_cast<std::uint32_t>(lookup.pid)) lookup.chosen = window;
    }
    return true;
  }
  // finish() resets lookup_ and may put the next one in its place, so the reference `lookup` must
  // not be used after it. Returning true lets process() go on with that next one.
  finish();
  return true;
}

void X11WindowActivator::finish() {
  if (lookup_->chosen) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    // The event itself is sent to the root window, where the window manager listens; this field
    // names the window to raise.
    message.window = *lookup_->chosen;
    message.type = activeWindow_;
    message.data.data32[0] = kSourcePager;
    message.data.data32[1] = XCB_CURRENT_TIME;
    message.data.data32[2] = XCB_WINDOW_NONE;
    (void)xcb_send_event(
        connection_.get(), 0, root_,
        XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
        reinterpret_cast<const char*>(&message));  // NOLINT(*-reinterpret-cast): xcb's event type
    if (xcb_flush(connection_.get()) <= 0) {
      // This drops the lookup and the queue as well, so nothing is left to start.
      disconnect();
      return;
    }
  }
  lookup_.reset();
  startNext();
}

void X11WindowActivator::abandon() {
  if (!lookup_) return;
  if (connection_) {
    if (!lookup_->listed) xcb_discard_reply(connection_.get(), lookup_->listRequest);
    // Replies before `answered` were already taken: with five requests and two answered, those at
    // 2, 3 and 4 are discarded. Otherwise xcb would hold on to them once they arrive.
    for (std::size_t i = lookup_->answered; i < lookup_->pidRequests.size(); ++i) {
      xcb_discard_reply(connection_.get(), lookup_->pidRequests[i].second);
    }
  }
  lookup_.reset();
}

void X11WindowActivator::disconnect() {
  // A lost X server does not come back on the same connection; the blockers show as not
  // activatable from the next opening of the menu.
  lookup_.reset();
  // Waiting requests are dropped without word to whoever made them.
  queued_.clear();
  readable_.reset();
  connection_.reset();
}

}  // namespace tarnwick
