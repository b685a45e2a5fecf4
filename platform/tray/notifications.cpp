// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/tray/notifications.hpp"

#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/bus/read.hpp"

// Puts update outcomes and plain messages on screen as Notify calls and turns clicks on them into
// opened pages. Both public entry points go through send, which parks a Pending entry until shown
// receives the reply. For a newer release, shown files the page under the notification's id, where
// onAction looks it up when the service signals a click. The page then goes to the opener, by
// default the desktop portal first and xdg-open after it. Sending never waits for an answer:
// replies and signals arrive as callbacks from the bus loop.
extern char** environ;  // NOLINT(readability-redundant-declaration): for posix_spawnp

namespace tarnwick {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// Sent by send and compared in onAction, so both must use the same key. In the notification
// specification this key stands for a click on the notification itself.
constexpr const char* kOpenAction = "default";

// xdg-open with the address as its one argument, run directly; it is reaped from the loop when
// it ends (or at once, when there is no loop to wait on).
Status spawnOpener(sd_event* loop, const std::string& address) {
  std::string program = "xdg-open";
  std::string argument = address;
  // posix_spawnp wants writable strings, hence the local copies. With no shell in between, an
  // address containing & or ; still arrives as one argument.
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t child = 0;
  // posix_spawnp returns the error number instead of setting errno; it is negated to match the
  // negative codes sd-bus returns.
  if (const int e = posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv, environ);
      e != 0) {
    return errnoError(-e, "running xdg-open");
  }
  // A pidfd turns readable when the child exits, so the loop can wait for it like any other
  // descriptor, without a SIGCHLD handler.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  sd_event_source* source = nullptr;
  if (loop == nullptr || pidfd < 0 ||
      sd_event_add_io(
          loop, &source, pidfd, EPOLLIN,
          [](sd_event_source* s, int fd, std::uint32_t, void* userdata) {
            (void)::waitpid(static_cast<pid_t>(reinterpret_cast<std::intptr_t>(userdata)), nullptr,
                            WNOHANG);
            (void)::close(fd);
            (void)sd_event_source_set_enabled(s, SD_EVENT_OFF);
            // Asking for the source pointer made this reference ours, so it is dropped here, after
            // the one event it was for.
            sd_event_source_unref(s);
            return 0;
          },
          reinterpret_cast<void*>(static_cast<std::intptr_t>(child))) < 0) {  // NOLINT
    if (pidfd >= 0) (void)::close(pidfd);
    (void)::waitpid(child, nullptr, 0);
  }
  return Ok{};
}

}  // namespace

UpdateNotifier::UpdateNotifier(sd_bus* bus, Fallback fallback, Opener opener)
    : bus_(bus), fallback_(std::move(fallback)), opener_(std::move(opener)) {
  // The default opener captures this, one reason the class cannot be copied: a copy's opener would
  // still call into the original.
  if (!opener_) opener_ = [this](const std::string& address) { openWithDesktop(address); };
}

void UpdateNotifier::show(const UpdateCheckOutcome& outcome) { send(outcome, true); }

void UpdateNotifier::message(const std::string& summary, const std::string& body) {
  // The kind failed keeps the action off: send offers a page, and shown stores one, only for
  // newer.
  send(UpdateCheckOutcome{UpdateCheckOutcome::Kind::failed, summary, body, {}}, false);
}

void UpdateNotifier::send(const UpdateCheckOutcome& outcome, bool withFallback) {
  const auto fallBack = [&] {
    if (withFallback && fallback_) fallback_(outcome.summary + ": " + outcome.body);
  };
  if (bus_ == nullptr) return fallBack();
  if (!service_) {
    // Set up with the first notification, not at start: the service's owner is known before
    // the answer to the Notify that follows, and so before any of its actions.
    service_.emplace(bus_, kService, nullptr);
    sd_bus_slot* slot = nullptr;
    // The empty install callback matters: without one, sd-bus closes the whole connection if the
    // match cannot be installed.
    if (sd_bus_match_signal_async(
            bus_, &slot, kService, kPath, kService, "ActionInvoked", &UpdateNotifier::onAction,
            [](sd_bus_message*, void*, sd_bus_error*) { return 0; }, this) >= 0) {
      actions_.reset(slot);
    }
  }
  static constexpr sd::MethodCall kNotify{kService, kPath, kService, "Notify", "u", kTimeout};
  auto message = sd::newMethodCall(bus_, kNotify);
  if (!message) return fallBack();
  sd_bus_message* m = message->get();
  // Notification daemons are often started by the bus on their first call.
  (void)sd_bus_message_set_auto_start(m, 1);
  const bool withPage = outcome.kind == UpdateCheckOutcome::Kind::newer && !outcome.page.empty();
  // The 0 means that no earlier notification is replaced, so each call gets an id of its own.
  int r = sd_bus_message_append(m, "susss", "Tarnwick", std::uint32_t{0}, "",
                                outcome.summary.c_str(), outcome.body.c_str());
  if (r >= 0 && withPage) {
    // Actions are a flat list of key and label pairs, so these two strings make one action.
    r = sd_bus_message_append(m, "as", 2, kOpenAction, "Open the release page");
  } else if (r >= 0) {
    r = sd_bus_message_append(m, "as", 0);
  }
  // No hints, and -1 leaves the display time to the service.
  if (r >= 0) r = sd_bus_message_append(m, "a{sv}i", 0, std::int32_t{-1});
  if (r < 0) return fallBack();
  // The entry goes in before the call because the callback needs its iterator; list iterators stay
  // valid while other entries come and go.
  const auto pending = pending_.insert(pending_.end(), Pending{outcome, withFallback, {}});
  auto call = sd::callAsync(bus_, m, kNotify, [this, pending](Result<sd::Message> reply) {
    shown(pending, std::move(reply));
  });
  if (!call) {
    pending_.erase(pending);
    return fallBack();
  }
  pending->call = std::move(*call);
}

void UpdateNotifier::shown(std::list<Pending>::iterator pending, Result<sd::Message> reply) {
  std::uint32_t id = 0;
  // A read result of 0 means the reply carried no id, which counts as a failure like a negative
  // one.
  if (!reply || sd::read(reply->get(), id) <= 0) {
    // No notification service, or one that failed: the sentence is not lost.
    if (pending->fallBack && fallback_) {
      fallback_(pending->outcome.summary + ": " + pending->outcome.body);
    }
  } else if (pending->outcome.kind == UpdateCheckOutcome::Kind::newer) {
    pages_[id] = pending->outcome.page;
  }
  // Comes last, as it destroys the outcome used above along with the slot of the call being
  // answered.
  pending_.erase(pending);
}

int UpdateNotifier::onAction(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  auto* self = static_cast<UpdateNotifier*>(userdata);
  return sd::guarded(nullptr, [&] {
    if (!self->service_ || !self->service_->sentByOwner(m)) return 0;
    std::uint32_t id = 0;
    std::string_view action;
    if (sd::read(m, id, action) <= 0) return 0;
    const auto page = self->pages_.find(id);
    // The service's signals also cover other programs' notifications, so an id that shown did not
    // file is ignored.
    if (page == self->pages_.end() || action != kOpenAction) return 0;
    if (page->second.starts_with("https://") && self->opener_) self->opener_(page->second);
    return 0;
  });
}

void UpdateNotifier::openWithDesktop(const std::string& address) {
  // Checked here as well as in onAction, because this method is public and can be called with any
  // address.
  if (!address.starts_with("https://")) return;
  if (bus_ == nullptr) return runOpener(address);
  static constexpr sd::MethodCall kOpenUri{"org.freedesktop.portal.Desktop",
                                           "/org/freedesktop/portal/desktop",
                                           "org.freedesktop.portal.OpenURI",
                                           "OpenURI",
                                           "o",
                                           kTimeout};
  auto message = sd::newMethodCall(bus_, kOpenUri);
  if (!message || sd_bus_message_set_auto_start(message->get(), 1) < 0 ||
      sd_bus_message_append(message->get(), "ssa{sv}", "", address.c_str(), 0) < 0) {
    return runOpener(address);
  }
  // Without a portal the call fails; then the desktop's own opener is asked.
  const auto opening = openings_.insert(openings_.end(), sd::Slot());
  // The address is captured by value, since the caller's string may be gone when the reply
  // arrives.
  auto call = sd::callAsync(bus_, message->get(), kOpenUri,
                            [this, opening, address](Result<sd::Message> reply) {
                              openings_.erase(opening);
                              if (!reply) runOpener(address);
                            });
  if (!call) {
    openings_.erase(opening);
    return runOpener(address);
  }
  *opening = std::move(*call);
}

void UpdateNotifier::runOpener(const std::string& address) {
  // A bus attached to no loop also gives null here, and spawnOpener then blocks until xdg-open
  // ends.
  const Status ran = spawnOpener(bus_ != nullptr ? sd_bus_get_event(bus_) : nullptr, address);
  if (!ran && fallback_) fallback_("could not open " + address + ": " + ran.error().describe());
}

}  // namespace tarnwick
