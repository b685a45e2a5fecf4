// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/locks/session_inhibitor.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace tarnwick {
namespace {

struct Door {
  const char* service;
  const char* path;
  const char* interface;
  const char* releaseMethod;
};

// D-Bus member names are case-sensitive, and GNOME spells its release method unlike the other two.
constexpr std::array<Door, 3> kDoors{{
    {session::kGnomeSessionManager.name, session::kGnomeSessionManager.path,
     session::kGnomeSessionManager.interface, "Uninhibit"},
    {session::kPowerManagement.name, session::kPowerManagement.path,
     session::kPowerManagement.interface, "UnInhibit"},
    {session::kScreenSaver.name, session::kScreenSaver.path, session::kScreenSaver.interface,
     "UnInhibit"},
}};

const Door& doorOf(std::string_view service) {
  for (const Door& door : kDoors) {
    if (service == door.service) return door;
  }
  return kDoors.front();  // not reached: services come from the table
}

using session::kGnomeInhibitIdle;
using session::kGnomeInhibitSuspend;

}  // namespace

SessionInhibitor::SessionInhibitor(sd_bus* bus, ErrorHandler onError,
                                   std::chrono::microseconds timeout)
    : bus_(bus), onError_(std::move(onError)), timeout_(timeout) {
  // Without watches owners_ stays empty, so wants() refuses every service and hold() merely
  // records the wish.
  if (bus_ == nullptr) return;
  for (const Door& door : kDoors) watchName(door.service);
  // PowerDevil has no entry in kDoors and is never asked; its presence only makes wants() turn
  // down the freedesktop services.
  watchName(kPowerDevil);
}

SessionInhibitor::~SessionInhibitor() {
  // Services end a client's inhibitions when it leaves the bus; this object may end before that.
  wants_.clear();
  for (Inhibition& inhibition : inhibitions_) giveUp(inhibition);
  (void)sd_bus_flush(bus_);
}

void SessionInhibitor::watchName(const char* name) {
  watches_.emplace_back(
      bus_, name, [this, service = std::string(name)](const std::string& owner, bool /*first*/) {
        if (owner.empty()) {
          owners_.erase(service);
        } else {
          owners_[service] = owner;
        }
        // A name that passes from :1.20 to :1.45 no longer matches the owningName of its
        // inhibitions, so they are given up at :1.20 and asked for anew at :1.45.
        reconcile();
      });
}

void SessionInhibitor::hold(std::uint64_t key, Kind kind, std::string reason, bool besideWeakLock) {
  wants_[key] = Want{kind, std::move(reason), besideWeakLock};
  reconcile();
}

void SessionInhibitor::release(std::uint64_t key) {
  wants_.erase(key);
  reconcile();
}

std::vector<std::string> SessionInhibitor::heldWith() const {
  std::set<std::string> services;
  for (const Inhibition& inhibition : inhibitions_) {
    // Calls still unanswered don't count, and the set folds several keys at one service into one
    // name.
    if (inhibition.granted && !inhibition.unwanted) services.insert(inhibition.service);
  }
  return {services.begin(), services.end()};
}

bool SessionInhibitor::wants(const Want& want, const std::string& service) const {
  if (!owners_.contains(service)) return false;
  if (service == kGnomeSession) return true;
  // GNOME's own screensaver and power doors lead to its session manager again.
  if (owners_.contains(kGnomeSession)) return false;
  // PowerDevil follows logind's strong lock; through these doors the same wish would be listed
  // again. A weak one it ignores, and keeps the system up for its own sleep inhibition instead,
  // which lets the person's own Suspend through as the weak lock does.
  if (owners_.contains(kPowerDevil)) {
    return service == kPowerManagement && want.kind == Kind::system && want.besideWeakLock;
  }
  if (service == kPowerManagement) return true;  // Xfce's power manager: blanking and sleep
  return want.kind == Kind::display;
}

// Gives up before it asks, so an entry bound to a former owner is gone or marked unwanted by the
// time the second loop looks for gaps. A second run with nothing changed sends nothing new. A
// refused request leaves no entry, so the next run, whatever caused it, asks again.
void SessionInhibitor::reconcile() {
  for (auto it = inhibitions_.begin(); it != inhibitions_.end();) {
    Inhibition& inhibition = *it;
    const auto want = wants_.find(inhibition.key);
    const auto owner = owners_.find(inhibition.service);
    const bool keep = !inhibition.unwanted && want != wants_.end() && owner != owners_.end() &&
                      owner->second == inhibition.owningName &&
                      wants(want->second, inhibition.service);
    if (keep) {
      ++it;
      continue;
    }
    giveUp(inhibition);
    // giveUp() leaves the mark set only while an answer is outstanding. That entry must stay,
    // because its address is the call's userdata.
    it = inhibition.unwanted ? std::next(it) : inhibitions_.erase(it);
  }
  for (const auto& wanted : wants_) {
    const std::uint64_t key = wanted.first;
    const Want& want = wanted.second;
    for (const Door& door : kDoors) {
      const std::string service = door.service;
      if (!wants(want, service)) continue;
      const bool asked = std::any_of(
          inhibitions_.begin(), inhibitions_.end(),
          [&](const Inhibition& i) { return i.key == key && i.service == service && !i.unwanted; });
      if (!asked) ask(key, want, service);
    }
  }
}

// Gives up an inhibition. One that was granted is released at the connection that granted it,
// whoever has the service's name now: a service that left the bus took its inhibitions with it
// (the call then finds nobody), but one that only lent its name to another keeps them. One whose
// call is out stays listed, marked unwanted, and is released when the answer comes.
void SessionInhibitor::giveUp(Inhibition& inhibition) {
  if (!inhibition.granted) {
    inhibition.unwanted = inhibition.call != nullptr;
    return;
  }
  inhibition.unwanted = false;
  const Door& door = doorOf(inhibition.service);
  const sd::MethodCall release{
      inhibition.owningName.c_str(), door.path, door.interface, door.releaseMethod, "", timeout_};
  auto message = sd::newMethodCall(bus_, release);
  if (!message) return;
  if (sd_bus_message_append_basic(message->get(), 'u', &inhibition.cookie) < 0) return;
  // Nobody waits for the answer: the service has let the inhibition go, or has gone with it.
  (void)sd::callAsync(bus_, message->get(), release);
}

void SessionInhibitor::ask(std::uint64_t key, const Want& want, const std::string& service) {
  const Door& door = doorOf(service);
  Inhibition& inhibition = inhibitions_.emplace_back();
  inhibition.key = key;
  inhibition.service = service;
  inhibition.owningName = owners_.at(service);
  // Asked at the owner that is known, so that the answer belongs to it.
  const sd::MethodCall inhibit{
      inhibition.owningName.c_str(), door.path, door.interface, "Inhibit", "u", timeout_};
  auto message = sd::newMethodCall(bus_, inhibit);
  int r = message ? 0 : -EINVAL;
  if (r >= 0 && service == kGnomeSession) {
    const std::uint32_t flags =
        want.kind == Kind::display ? kGnomeInhibitIdle : kGnomeInhibitSuspend;
    r = sd_bus_message_append(message->get(), "susu", kApplication, std::uint32_t{0},
                              want.reason.c_str(), flags);
  } else if (r >= 0) {
    r = sd_bus_message_append(message->get(), "ss", kApplication, want.reason.c_str());
  }
  if (r >= 0) {
    auto call = sd::callAsync(bus_, message->get(), inhibit,
                              [this, &inhibition](Result<sd::Message> reply) {
                                inhibited(inhibition, std::move(reply));
                              });
    if (call) {
      inhibition.call = std::move(*call);
      return;
    }
    r = call.error().code;
  }
  if (onError_) onError_(errnoError(r, std::string("asking ") + service + " to inhibit"));
  inhibitions_.pop_back();
}

// The inhibition's call is its own: the answer comes while it is listed.
void SessionInhibitor::inhibited(Inhibition& inhibition, Result<sd::Message> reply) {
  const auto it = std::find_if(inhibitions_.begin(), inhibitions_.end(),
                               [&](const Inhibition& i) { return &i == &inhibition; });
  std::uint32_t cookie = 0;
  int r = 0;
  if (reply && (r = sd_bus_message_read_basic(reply->get(), 'u', &cookie)) <= 0) {
    reply = errnoError(r < 0 ? r : -EIO, "Inhibit: reading the reply");
  }
  if (!reply) {
    const bool unwanted = inhibition.unwanted;
    Error error = reply.error();
    error.message = "inhibiting with " + inhibition.service;
    inhibitions_.erase(it);
    if (!unwanted && onError_) onError_(error);
    return;
  }
  inhibition.cookie = cookie;
  inhibition.granted = true;
  if (inhibition.unwanted) {
    giveUp(inhibition);
    inhibitions_.erase(it);
  }
}

void DesktopAssertionService::create(Prevents prevents, std::string_view reason, Created created) {
  const SessionInhibitor::Kind kind =
      prevents.displaySleep ? SessionInhibitor::Kind::display : SessionInhibitor::Kind::system;
  logind_.create(prevents, reason,
                 [this, kind, why = std::string(reason), created](Result<AssertionId> id) {
                   if (id) session_.hold(*id, kind, why, strength_.weak(*id));
                   created(std::move(id));
                 });
}

// The status is logind's alone; a key the session never held is simply ignored there.
Status DesktopAssertionService::release(AssertionId id) {
  session_.release(id);
  return logind_.release(id);
}

}  // namespace tarnwick
