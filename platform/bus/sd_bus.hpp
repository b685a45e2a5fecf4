// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// Thin RAII over sd-bus and sd-event, and the calls every platform piece makes the same way.

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "engine/error.hpp"

namespace tarnwick::sd {

// Runs a handler that libsystemd calls, so that no exception unwinds through libsystemd: one
// becomes a failed call (with its words in `error`, when there is one to fill) instead.
template <class F>
int guarded(sd_bus_error* error, F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  } catch (const std::exception& e) {
    return error != nullptr ? sd_bus_error_set(error, SD_BUS_ERROR_FAILED, e.what()) : -EIO;
  } catch (...) {
    return -EIO;
  }
}

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SlotUnref {
  // Unreferencing a slot cancels its call or match.
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
struct SourceUnref {
  void operator()(sd_event_source* source) const { sd_event_source_disable_unref(source); }
};
struct EventUnref {
  void operator()(sd_event* event) const { sd_event_unref(event); }
};

using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;
using Source = std::unique_ptr<sd_event_source, SourceUnref>;
using Event = std::unique_ptr<sd_event, EventUnref>;

// An sd_bus_error that frees itself.
struct BusError : sd_bus_error {
  BusError() : sd_bus_error(SD_BUS_ERROR_NULL) {}
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(this); }
};

enum class BusKind { system, session };

// Connects to the bus named by the usual environment, without attaching it to a loop.
Result<Bus> openBus(BusKind kind);

// A method call that never starts a service and gives up after `timeout` (zero: the bus's
// default). The reply is checked against `replySignature` so that a peer answering in another
// shape is an error, not a misread; a null `replySignature` lets a reply of any shape through,
// for a caller that reads each shape it knows. `member` and `replySignature` are kept until the
// answer comes: string literals.
struct MethodCall {
  const char* destination;
  const char* path;
  const char* interface;
  const char* member;
  const char* replySignature;
  std::chrono::microseconds timeout;
};

// Makes a new call message for `call`; its arguments are appended by the caller.
Result<Message> newMethodCall(sd_bus* bus, const MethodCall& call);

// Sends `message` without waiting: the one way this program calls a peer. `replied` runs on the
// bus's loop with the checked reply, or why there is none (a D-Bus error, or the call's timeout
// passing). Dropping the returned slot cancels the call: `replied` then never runs. So the
// object whose state `replied` touches keeps the slot, and its going cancels the call.
using Replied = std::function<void(Result<Message>)>;
Result<Slot> callAsync(sd_bus* bus, sd_bus_message* message, const MethodCall& call,
                       Replied replied);

// The same for a call whose answer nobody waits for: the pending call belongs to the bus (it
// goes with it), and its answer, whatever it is, is taken and dropped there, touching nothing
// of the caller's. Whether the call could be sent is all that is known.
Status callAsync(sd_bus* bus, sd_bus_message* message, const MethodCall& call);

// An Error from a negative errno and, when set, the D-Bus error of a failed call: its name as
// the Error's name, its message as the detail.
Error busError(int r, const sd_bus_error* error, std::string what);

// Follows who owns a well-known bus name. `changed` runs with the owner's unique name (empty:
// nobody) when the first answer says who it is (`first` true; not when nobody has it), and on
// every change after that. NameOwnerChanged is believed only from the bus daemon. The watch is
// set up without waiting; `bus` must outlive it and be served by the caller's loop.
class NameOwnerWatch {
 public:
  using Changed = std::function<void(const std::string& owner, bool first)>;
  NameOwnerWatch(sd_bus* bus, std::string name, Changed changed);
  NameOwnerWatch(const NameOwnerWatch&) = delete;
  NameOwnerWatch& operator=(const NameOwnerWatch&) = delete;

  // Whether the watch could be set up. On a failure it tells nothing, or only the owner of the
  // moment (when only the watch on changes could not be set up).
  [[nodiscard]] const Status& started() const { return started_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::string& owner() const { return owner_; }
  // Whether `m` was sent by the name's present owner.
  [[nodiscard]] bool sentByOwner(sd_bus_message* m) const;

 private:
  static int onChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);
  Status askOwner(sd_bus* bus);
  void answered(Result<Message> reply);

  std::string name_;
  Changed changed_;
  std::string owner_;
  Status started_ = Ok{};
  Slot match_;
  Slot query_;
};

// The reply handler of a match added without waiting, where a failure to add it changes nothing:
// the signals that would have come simply do not.
inline int ignoreReply(sd_bus_message* /*reply*/, void* /*userdata*/, sd_bus_error* /*error*/) {
  return 0;
}

}  // namespace tarnwick::sd
