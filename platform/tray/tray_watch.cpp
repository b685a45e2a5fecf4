// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/tray/tray_watch.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "platform/bus/debug_log.hpp"
#include "platform/bus/read.hpp"

namespace tarnwick {
namespace {

// Keeps one yes-or-no answer, whether a tray host is there to draw status items, and never blocks
// while finding it. The constructor subscribes to the two host signals, then follows the owner of
// the watcher's name. A new owner or a host signal starts an asynchronous property read, and its
// reply ends in setShown, as does the loss of the owner. setShown changes the answer and calls the
// subscriber only when the answer differs.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr auto kTimeout = std::chrono::seconds(5);

}  // namespace

TrayWatch::TrayWatch(sd_bus* bus) : bus_(bus) {
  for (auto [member, slot] : {std::pair{"StatusNotifierHostRegistered", &hostRegistered_},
                              std::pair{"StatusNotifierHostUnregistered", &hostUnregistered_}}) {
    sd_bus_slot* raw = nullptr;
    if (const int r =
            sd_bus_match_signal_async(bus_, &raw, kWatcher, kWatcherPath, kWatcher, member,
                                      &TrayWatch::onHostsChanged, &sd::ignoreReply, this);
        r < 0) {
      // Keeps the first failure; the other match is still tried.
      if (started_) started_ = errnoError(r, std::string("watching the tray's ") + member);
    } else {
      slot->reset(raw);
    }
  }
  watcher_.emplace(bus_, kWatcher,
                   [this](const std::string& owner, bool /*first*/) { watcherChanged(owner); });
  if (started_ && !watcher_->started()) started_ = watcher_->started();
}

void TrayWatch::watcherChanged(const std::string& owner) {
  debugLine([&] {
    return owner.empty() ? std::string("nobody owns ") + kWatcher
                         : std::string(kWatcher) + " is owned by " + owner;
  });
  // Dropping the slot cancels a pending read, so a late reply from the former owner cannot
  // overwrite the answer for the new one.
  reading_.reset();
  if (owner.empty()) {
    setShown(false);
    return;
  }
  readHost();
}

// Read again on every host that comes or goes: one that goes may leave another.
int TrayWatch::onHostsChanged(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  auto* self = static_cast<TrayWatch*>(userdata);
  return sd::guarded(nullptr, [&] {
    // The matches are made before watcher_ is filled in, hence the test for it.
    if (self->watcher_ && self->watcher_->sentByOwner(m)) self->readHost();
    return 0;
  });
}

void TrayWatch::readHost() {
  const sd::MethodCall call{kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties",
                            "Get",    "v",          kTimeout};
  auto message = sd::newMethodCall(bus_, call);
  if (!message ||
      sd_bus_message_append(message->get(), "ss", kWatcher, "IsStatusNotifierHostRegistered") < 0) {
    return setShown(true);
  }
  auto slot = sd::callAsync(bus_, message->get(), call, [this](Result<sd::Message> reply) {
    bool registered = true;
    if (reply) (void)sd::readVariant(reply->get(), registered);
    setShown(registered);
  });
  if (!slot) return setShown(true);
  // Replaces any earlier read, so only the newest reply is heard.
  reading_ = std::move(*slot);
}

void TrayWatch::setShown(bool shown) {
  if (shown == shown_) return;
  debugLine(
      [&] { return shown ? "a tray shows the status items" : "no tray shows the status items"; });
  // Stored before the callback, which may ask trayShown() and must get the new answer.
  shown_ = shown;
  if (onChange_) onChange_();
}

}  // namespace tarnwick
