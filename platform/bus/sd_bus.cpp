// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/bus/sd_bus.hpp"

#include "platform/bus/read.hpp"

#include <memory>
#include <string_view>
#include <utility>

namespace tarnwick::sd {

// Wraps sd-bus calls so that failures come back as Error values and handles have owners. A call is
// built with newMethodCall and sent with one of the two callAsync overloads: one hands the checked
// reply to a callback for as long as its slot lives, the other discards the answer. NameOwnerWatch
// builds on these, combining a signal match with one GetNameOwner query to keep the current owner
// of a bus name. Callbacks run later, when the bus is processed, not inside the call that sends.
Error busError(int r, const sd_bus_error* error, std::string what) {
  // A code that is not negative becomes -EIO, so an Error never carries a success value such as 0
  // or 1 from here.
  Error e{r < 0 ? r : -EIO, {}, std::move(what)};
  if (error != nullptr && sd_bus_error_is_set(error)) {
    e.name = error->name;
    if (error->message != nullptr) e.detail = error->message;
    // When the peer sent a named error, the name identifies it and the errno is cleared.
    e.code = 0;
  }
  return e;
}

Result<Bus> openBus(BusKind kind) {
  sd_bus* raw = nullptr;
  const int r = kind == BusKind::system ? sd_bus_open_system(&raw) : sd_bus_open_user(&raw);
  // Wrapped before r is checked, so that every path out releases whatever was opened.
  Bus bus(raw);
  if (r < 0) {
    return errnoError(r, kind == BusKind::system ? "connecting to the system bus"
                                                 : "connecting to the session bus");
  }
  return bus;
}

Result<Message> newMethodCall(sd_bus* bus, const MethodCall& call) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, call.destination, call.path, call.interface,
                                         call.member);
  Message message(raw);
  // Without auto-start, a call to a service that is not running fails instead of making the bus
  // launch it.
  if (r >= 0) r = sd_bus_message_set_auto_start(raw, 0);
  if (r < 0) return errnoError(r, std::string(call.member) + ": building the call");
  return message;
}

namespace {

// What a pending call needs when its reply comes. The two pointers are not copies, so the strings
// must outlive the call; a null replySignature accepts a reply of any type.
struct AsyncCall {
  Replied replied;
  const char* member;
  const char* replySignature;
};

int onAsyncReply(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  auto* call = static_cast<AsyncCall*>(userdata);
  return guarded(nullptr, [&] {
    // Taken out first: the callback may drop the slot, and the call with it.
    Replied replied = std::move(call->replied);
    // The handler only borrows m; the extra reference lets the callback keep the reply.
    Result<Message> result = Message(sd_bus_message_ref(m));
    if (const sd_bus_error* failure = sd_bus_message_get_error(m); failure != nullptr) {
      // sd-bus gives this errno as a positive number, while Error codes are negative.
      result = busError(-sd_bus_message_get_errno(m), failure, call->member);
    } else if (call->replySignature != nullptr &&
               sd_bus_message_has_signature(m, call->replySignature) <= 0) {
      const char* got = sd_bus_message_get_signature(m, 1);
      result = Error{-EBADMSG,
                     {},
                     std::string(call->member) + ": reply of an unexpected type \"" +
                         (got != nullptr ? got : "") + "\""};
    }
    if (replied) replied(std::move(result));
    // 1 marks the reply as handled, so sd-bus passes it to no further handler.
    return 1;
  });
}

// An answer nobody waits for; taking it keeps other handlers from seeing it.
int dropReply(sd_bus_message* /*m*/, void* /*userdata*/, sd_bus_error* /*error*/) { return 1; }

constexpr const char* kBusDaemon = "org.freedesktop.DBus";
constexpr const char* kBusDaemonPath = "/org/freedesktop/DBus";

}  // namespace

// The returned slot controls the call: letting it go before the reply cancels it, and the callback
// is then never run.
Result<Slot> callAsync(sd_bus* bus, sd_bus_message* message, const MethodCall& call,
                       Replied replied) {
  auto pending =
      std::make_unique<AsyncCall>(AsyncCall{std::move(replied), call.member, call.replySignature});
  sd_bus_slot* raw = nullptr;
  int r = sd_bus_call_async(bus, &raw, message, &onAsyncReply, pending.get(),
                            static_cast<std::uint64_t>(call.timeout.count()));
  if (r < 0) return errnoError(r, std::string(call.member) + ": sending the call");
  // Declared after pending, so if the next step fails the slot is destroyed first and the call is
  // cancelled before its record is freed.
  Slot slot(raw);
  // From here the record is freed together with the slot, whether the reply came or not.
  r = sd_bus_slot_set_destroy_callback(raw, [](void* p) { delete static_cast<AsyncCall*>(p); });
  if (r < 0) return errnoError(r, std::string(call.member) + ": sending the call");
  (void)pending.release();  // the slot's now
  return slot;
}

Status callAsync(sd_bus* bus, sd_bus_message* message, const MethodCall& call) {
  // A floating call: without a slot of the caller's and without userdata, nothing its handler
  // could touch can go before it runs.
  const int r = sd_bus_call_async(bus, nullptr, message, &dropReply, nullptr,
                                  static_cast<std::uint64_t>(call.timeout.count()));
  if (r < 0) return errnoError(r, std::string(call.member) + ": sending the call");
  return Ok{};
}

NameOwnerWatch::NameOwnerWatch(sd_bus* bus, std::string name, Changed changed)
    : name_(std::move(name)), changed_(std::move(changed)) {
  if (bus == nullptr) {
    started_ = errnoError(-ENOTCONN, "watching " + name_ + ": no bus");
    return;
  }
  // Changes are watched before the owner is asked for, so that none falls in between.
  const std::string rule = std::string("type='signal',sender='") + kBusDaemon + "',path='" +
                           kBusDaemonPath + "',interface='" + kBusDaemon +
                           "',member='NameOwnerChanged',arg0='" + name_ + "'";
  sd_bus_slot* slot = nullptr;
  if (const int r = sd_bus_add_match_async(
          bus, &slot, rule.c_str(), &NameOwnerWatch::onChanged,
          [](sd_bus_message*, void*, sd_bus_error*) { return 0; }, this);
      r < 0) {
    // The owner of the moment is still worth knowing.
    started_ = errnoError(r, "watching " + name_);
  } else {
    match_.reset(slot);
  }
  // Asked even when the match failed. started_ keeps the first failure, so a failed query does not
  // replace the match's error.
  if (Status asked = askOwner(bus); !asked && started_) started_ = std::move(asked);
}

Status NameOwnerWatch::askOwner(sd_bus* bus) {
  // The bus daemon's own default timeout: it answers at once, or not at all.
  static constexpr MethodCall kGetNameOwner{
      kBusDaemon, kBusDaemonPath, kBusDaemon, "GetNameOwner", "s", {}};
  auto query = newMethodCall(bus, kGetNameOwner);
  if (!query) return query.error();
  if (const int r = sd_bus_message_append(query->get(), "s", name_.c_str()); r < 0) {
    return errnoError(r, "GetNameOwner: building the call");
  }
  // The callback captures this, which holds because query_ owns the slot: destroying the watch
  // drops the call too.
  auto pending = callAsync(bus, query->get(), kGetNameOwner,
                           [this](Result<Message> reply) { answered(std::move(reply)); });
  if (!pending) return pending.error();
  query_ = std::move(*pending);
  return Ok{};
}

// Messages carry the sender's unique name, such as ":1.42", which is what owner_ holds. With no
// known owner nothing matches.
bool NameOwnerWatch::sentByOwner(sd_bus_message* m) const {
  const char* sender = sd_bus_message_get_sender(m);
  return sender != nullptr && !owner_.empty() && owner_ == sender;
}

int NameOwnerWatch::onChanged(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  auto* self = static_cast<NameOwnerWatch*>(userdata);
  return guarded(nullptr, [&] {
    const char* sender = sd_bus_message_get_sender(m);
    // Only the bus daemon's word on ownership counts, so the sender is checked here as well as in
    // the match rule.
    if (sender == nullptr || std::string_view(sender) != kBusDaemon) return 0;
    std::string_view name;
    std::string_view before;
    std::string_view after;
    if (read(m, name, before, after) <= 0 || name != self->name_) return 0;
    // The new owner is empty when the name was released, which also makes sentByOwner refuse
    // everything until the next owner appears.
    self->owner_ = after;
    // The flag is false for a change and true for the answer to the first query, so the receiver
    // can tell them apart.
    if (self->changed_) self->changed_(self->owner_, false);
    return 0;
  });
}

void NameOwnerWatch::answered(Result<Message> reply) {
  // An error is a name nobody owns (yet): its NameOwnerChanged will say when somebody does.
  std::string_view owner;
  if (!reply || read(reply->get(), owner) <= 0) return;
  owner_ = owner;
  if (changed_) changed_(owner_, true);
}

}  // namespace tarnwick::sd
