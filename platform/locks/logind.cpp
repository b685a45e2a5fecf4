// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/locks/logind.hpp"

#include <fcntl.h>

#include <cerrno>
#include <limits>
#include <string>
#include <string_view>

#include "platform/bus/debug_log.hpp"

namespace tarnwick {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kWho = "Tarnwick";

// The inhibitor lock that keeps from happening what `prevents` says: blocking idle keeps the
// display on, blocking sleep keeps the system up.
const char* inhibitWhat(Prevents prevents) {
  if (prevents.displaySleep) return prevents.systemSleep ? "idle:sleep" : "idle";
  return prevents.systemSleep ? "sleep" : nullptr;
}

}  // namespace

void LogindAssertionService::create(Prevents prevents, std::string_view reason, Created created) {
  const char* what = inhibitWhat(prevents);
  if (what == nullptr) {
    created(Error{-EINVAL, {}, "an inhibitor lock that prevents nothing"});
    return;
  }
  const bool weak = !prevents.displaySleep && takesWeakLocks_ != false;
  ask(what, weak, std::string(reason), std::move(created));
}

void LogindAssertionService::ask(const char* what, bool weak, std::string why, Created created) {
  static constexpr sd::MethodCall kInhibit{kLogind,   kLogindPath, kManager,
                                           "Inhibit", "h",         kLogindTimeout};
  auto bus = bus_.get();
  if (!bus) return created(bus.error());
  auto call = sd::newMethodCall(*bus, kInhibit);
  if (!call) return created(call.error());
  const char* mode = weak ? kWeakMode.data() : "block";
  if (int r = sd_bus_message_append(call->get(), "ssss", what, kWho, why.c_str(), mode); r < 0) {
    return created(errnoError(r, "Inhibit: building the call"));
  }
  const std::uint64_t token = nextCall_++;
  auto slot = sd::callAsync(
      *bus, call->get(), kInhibit,
      [this, token, what, weak, why, created](Result<sd::Message> reply) mutable {
        calls_.erase(token);
        // logind before 257 answers InvalidArgs, its words naming the mode block-weak.
        if (weak && !reply && reply.error().name == "org.freedesktop.DBus.Error.InvalidArgs" &&
            reply.error().detail.find("mode") != std::string::npos) {
          debugLine([&] { return "logind takes no weak locks: " + reply.error().describe(); });
          takesWeakLocks_ = false;
          return ask(what, false, std::move(why), std::move(created));
        }
        if (weak && reply) takesWeakLocks_ = true;
        Result<AssertionId> kept = keep(std::move(reply), weak);
        debugLine([&] {
          const std::string lock = std::string(what) + (weak ? " (weak)" : "");
          return kept ? "lock " + std::to_string(*kept) + " taken: " + lock
                      : "no lock " + lock + ": " + kept.error().describe();
        });
        created(std::move(kept));
      });
  if (!slot) return created(slot.error());
  calls_.emplace(token, std::move(*slot));
}

Result<AssertionId> LogindAssertionService::keep(Result<sd::Message> reply, bool weak) {
  if (!reply) return reply.error();
  // The descriptor belongs to the reply and closes with it; keep a copy of our own that no
  // child process inherits, since the lock lives as long as any copy is open.
  int fd = -1;
  if (int r = sd_bus_message_read(reply->get(), "h", &fd); r < 0) {
    return errnoError(r, "Inhibit: reading the reply");
  }
  UniqueFd lock(fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!lock) return errnoError(-errno, "Inhibit: keeping the lock");

  const AssertionId id = nextId_++;
  locks_.emplace(id, Lock{std::move(lock), weak});
  return id;
}

bool LogindAssertionService::weak(AssertionId id) const {
  const auto it = locks_.find(id);
  return it != locks_.end() && it->second.weak;
}

Status LogindAssertionService::release(AssertionId id) {
  auto it = locks_.find(id);
  if (it == locks_.end()) return Error{-ENOENT, {}, "no such lock"};
  locks_.erase(it);
  debugLine([&] { return "lock " + std::to_string(id) + " let go: its descriptor closed"; });
  return Ok{};
}

void LogindAssertionTable::listInhibitors(const sd::Replied& done) {
  static constexpr sd::MethodCall kList{kLogind,          kLogindPath, kManager,
                                        "ListInhibitors", "a(ssssuu)", kLogindTimeout};
  auto bus = bus_.get();
  if (!bus) return done(bus.error());
  auto call = sd::newMethodCall(*bus, kList);
  if (!call) return done(call.error());
  const std::uint64_t token = nextCall_++;
  auto slot =
      sd::callAsync(*bus, call->get(), kList, [this, token, done](Result<sd::Message> reply) {
        calls_.erase(token);
        debugLine([&] {
          return reply ? std::string("logind's inhibitors read")
                       : "logind's inhibitors not read: " + reply.error().describe();
        });
        done(std::move(reply));
      });
  if (!slot) return done(slot.error());
  debugLine([] { return "reading logind's inhibitors"; });
  calls_.emplace(token, std::move(*slot));
}

Status forEachInhibitor(sd_bus_message* m, const std::function<void(const InhibitorEntry&)>& each) {
  // Field by field rather than with one sd_bus_message_read() per entry, which would parse its
  // format string again each time.
  const auto readText = [m](std::string_view& text) {
    const char* value = nullptr;
    const int r = sd_bus_message_read_basic(m, 's', &value);
    if (r > 0) text = value;
    return r;
  };
  int r = sd_bus_message_enter_container(m, 'a', "(ssssuu)");
  InhibitorEntry entry;
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "ssssuu")) > 0) {
    if (readText(entry.what) <= 0 || readText(entry.who) <= 0 || readText(entry.why) <= 0 ||
        readText(entry.mode) <= 0 || sd_bus_message_read_basic(m, 'u', &entry.uid) <= 0 ||
        sd_bus_message_read_basic(m, 'u', &entry.pid) <= 0) {
      r = -EBADMSG;
      break;
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) break;
    each(entry);
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  if (r < 0) return errnoError(r, "ListInhibitors: reading the reply");
  return Ok{};
}

void LogindAssertionTable::read(Read done) {
  listInhibitors([this, done](Result<sd::Message> reply) {
    if (!reply) return done(reply.error());
    // Room for as many as last time, at once: the list changes little from one reading to the
    // next, and growing a long one step by step costs more than reading it.
    std::vector<Inhibition> inhibitions;
    inhibitions.reserve(lastCount_);
    const Status read = forEachInhibitor(reply->get(), [&](const InhibitorEntry& entry) {
      if (auto inhibition = inhibitionOf(entry)) inhibitions.push_back(std::move(*inhibition));
    });
    if (!read) return done(read.error());
    lastCount_ = inhibitions.size();
    done(std::move(inhibitions));
  });
}

namespace {

// Whether the PropertiesChanged in `m` (interface, changed, invalidated) names one of the
// inhibitor summaries of logind's manager.
bool namesInhibitors(sd_bus_message* m) {
  const char* interface = nullptr;
  if (sd_bus_message_read_basic(m, 's', &interface) < 0 ||
      std::string_view(interface) != kManager) {
    return false;
  }
  const auto isInhibitors = [](std::string_view name) {
    // systemd 257 announces a block-weak lock coming or going as a change of BlockInhibited (its
    // value the same), never of BlockWeakInhibited, though it introspects that one as announced:
    // both are watched, for a logind that keeps its word.
    return name == "BlockInhibited" || name == "DelayInhibited" || name == "BlockWeakInhibited";
  };
  bool named = false;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return false;
  for (;;) {
    const int r = sd_bus_message_enter_container(m, 'e', "sv");
    if (r < 0) return false;
    if (r == 0) break;
    const char* name = nullptr;
    if (sd_bus_message_read_basic(m, 's', &name) < 0) return false;
    named = named || isInhibitors(name);
    if (sd_bus_message_skip(m, "v") < 0 || sd_bus_message_exit_container(m) < 0) return false;
  }
  if (sd_bus_message_exit_container(m) < 0) return false;
  if (named) return true;
  if (sd_bus_message_enter_container(m, 'a', "s") < 0) return false;
  const char* name = nullptr;
  while (sd_bus_message_read_basic(m, 's', &name) > 0) {
    if (isInhibitors(name)) return true;
  }
  return false;
}

int ignoreInstall(sd_bus_message*, void*, sd_bus_error*) { return 0; }

}  // namespace

void LogindAssertionChanges::subscribe(std::function<void()> onChange) {
  onChange_ = std::move(onChange);
  auto bus = bus_.get();
  if (!bus) return;
  sd_bus_slot* slot = nullptr;
  if (sd_bus_match_signal_async(
          *bus, &slot, kLogind, kLogindPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
          &LogindAssertionChanges::onPropertiesChanged, &ignoreInstall, this) >= 0) {
    propertiesMatch_.reset(slot);
  }
  // Locks went with the old logind; a new one may bring them back from its state.
  owner_.emplace(*bus, kLogind, [this](const std::string& owner, bool first) {
    debugLine([&] {
      return owner.empty() ? std::string("logind has gone, and every lock with it")
                           : std::string(kLogind) + " is owned by " + owner;
    });
    if (!first && onChange_) onChange_();
  });
}

int LogindAssertionChanges::onPropertiesChanged(sd_bus_message* m, void* userdata,
                                                sd_bus_error* /*error*/) {
  auto* self = static_cast<LogindAssertionChanges*>(userdata);
  if (!self->owner_ || !self->owner_->sentByOwner(m)) return 0;
  if (namesInhibitors(m) && self->onChange_) self->onChange_();
  return 0;
}

}  // namespace tarnwick
