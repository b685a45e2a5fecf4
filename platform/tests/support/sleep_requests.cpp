// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/tests/support/sleep_requests.hpp"

#include <array>
#include <stdexcept>
#include <string_view>

namespace tarnwick::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Listens on the system bus as a monitor, records the calls that ask logind for sleep, and marks
// each as answered when its reply passes by. Nothing is read in the background: messages are
// handled only inside serveUntil(), which the waiting methods and serveFor() all run. Requests are
// appended in the order they are read, so a test can note a position and wait for what comes from
// there on.
constexpr std::array<std::string_view, 5> kSleepMembers{"Suspend", "SuspendWithFlags", "Hibernate",
                                                        "HybridSleep", "SuspendThenHibernate"};

bool isSleepRequest(sd_bus_message* m) {
  const char* interface = sd_bus_message_get_interface(m);
  const char* member = sd_bus_message_get_member(m);
  // Either field may be absent from a message, and a string_view must not be built from null. The
  // member has to match a whole name in the list, so "CanSuspend" is not a sleep request.
  if (interface == nullptr || member == nullptr ||
      std::string_view(interface) != "org.freedesktop.login1.Manager") {
    return false;
  }
  for (std::string_view sleep : kSleepMembers) {
    if (member == sleep) return true;
  }
  return false;
}

}  // namespace

// False while no answer has come. The words are sought in the message whatever the error's name,
// because AccessDenied alone does not tell an inhibitor from another refusal.
bool SleepRequest::refusedByInhibitor() const {
  // logind 252 answers org.freedesktop.login1.BlockedByInhibitorLock ("Operation inhibited by
  // …"); 257 answers AccessDenied "Access denied due to active block inhibitor".
  return answered && (error == "org.freedesktop.login1.BlockedByInhibitorLock" ||
                      message.find("inhibitor") != std::string::npos ||
                      message.find("inhibited") != std::string::npos);
}

std::string SleepRequest::describe() const {
  std::string text = member + " from " + sender + " (pid " + std::to_string(pid) + "): ";
  if (!answered) return text + (answerWanted ? "not answered yet" : "no answer asked for");
  // An answer without an error name is a success; onMessage() fills in `error` only from an error
  // reply.
  if (error.empty()) return text + "done";
  return text + (refusedByInhibitor() ? "refused (" : "let through, then failed (") + error + ": " +
         message + ")";
}

SleepRequests::SleepRequests(const std::string& systemBusAddress) : address_(systemBusAddress) {
  sd_bus* raw = nullptr;
  checkBus(sd_bus_new(&raw), "sd_bus_new");
  monitor_.reset(raw);
  // The address and the modes must be set before sd_bus_start(), as sd-bus refuses to change them
  // on a started connection.
  checkBus(sd_bus_set_address(raw, systemBusAddress.c_str()), "sd_bus_set_address");
  checkBus(sd_bus_set_bus_client(raw, 1), "sd_bus_set_bus_client");
  checkBus(sd_bus_set_monitor(raw, 1), "sd_bus_set_monitor");
  // Without descriptors: a copy of logind's answer to Inhibit, waiting here unread, would hold
  // that lock's descriptor and so keep the lock after its holder let it go.
  checkBus(sd_bus_negotiate_fds(raw, 0), "sd_bus_negotiate_fds");
  checkBus(sd_bus_start(raw), "connecting the monitor");
  sd_bus_message* call = nullptr;
  checkBus(
      sd_bus_message_new_method_call(raw, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus.Monitoring", "BecomeMonitor"),
      "BecomeMonitor");
  sd::Message owned(call);
  // The 3 is the length of the array of match rules, and the last 0U is the flags argument.
  // Replies carry no interface to match on, so all of them are let in and onMessage() picks out
  // those that belong to a recorded request.
  checkBus(sd_bus_message_append(call, "asu", 3,
                                 "type='method_call',interface='org.freedesktop.login1.Manager'",
                                 "type='method_return'", "type='error'", 0U),
           "BecomeMonitor: building the call");
  sd::BusError error;
  // From here on the connection may only receive: the bus disconnects a monitor that sends.
  // Questions to the bus therefore need another connection.
  checkBus(sd_bus_call(raw, call, 0, &error, nullptr), "BecomeMonitor");
}

int SleepRequests::onMessage(sd_bus_message* m) {
  std::uint8_t type = 0;
  if (sd_bus_message_get_type(m, &type) < 0) return 0;
  if (type == SD_BUS_MESSAGE_METHOD_CALL) {
    if (!isSleepRequest(m)) return 0;
    SleepRequest request;
    request.read = Clock::now();
    request.member = sd_bus_message_get_member(m);
    const char* sender = sd_bus_message_get_sender(m);
    request.sender = sender != nullptr ? sender : "";
    std::uint64_t cookie = 0;
    (void)sd_bus_message_get_cookie(m, &cookie);
    // Serials on the D-Bus wire are 32 bits wide, while sd-bus hands out cookies as 64.
    request.serial = static_cast<std::uint32_t>(cookie);
    request.answerWanted = sd_bus_message_get_expect_reply(m) > 0;
    std::uint32_t pid = 0;
    sd::BusError error;
    sd_bus_message* raw = nullptr;
    // A connection of its own for each question: one kept from the start was found closed by the
    // bus daemon (ENOTCONN) when the first request came after a minute and more of waiting.
    const auto lookup = connectBus(address_);
    // The pid stays 0 when the sender has already left the bus or the question fails; the request
    // is recorded all the same.
    if (!request.sender.empty() &&
        sd_bus_call_method(lookup.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetConnectionUnixProcessID", &error, &raw, "s",
                           request.sender.c_str()) >= 0) {
      sd::Message reply(raw);
      if (sd_bus_message_read(reply.get(), "u", &pid) < 0) pid = 0;
    }
    request.pid = static_cast<pid_t>(pid);
    requests_.push_back(std::move(request));
    return 0;
  }
  std::uint64_t replyTo = 0;
  // Only replies carry a reply cookie; without one there is nothing to pair.
  if (sd_bus_message_get_reply_cookie(m, &replyTo) < 0) return 0;
  const char* destination = sd_bus_message_get_destination(m);
  for (SleepRequest& request : requests_) {
    // Serials are counted per connection, so two clients can both have a call 7. A reply to serial
    // 7 sent to :1.42 answers only the request 7 that came from :1.42. Requests already answered
    // are passed over, which keeps their first answer.
    if (request.answered || request.serial != replyTo || destination == nullptr ||
        request.sender != destination) {
      continue;
    }
    request.answered = true;
    if (const sd_bus_error* failure = sd_bus_message_get_error(m)) {
      request.error = failure->name != nullptr ? failure->name : "";
      request.message = failure->message != nullptr ? failure->message : "";
    }
  }
  return 0;
}

bool SleepRequests::serveUntil(const std::function<bool()>& done, Clock::time_point end) {
  for (;;) {
    for (;;) {
      sd_bus_message* m = nullptr;
      // A positive result with no message means sd-bus did some internal work, so the loop goes
      // on; 0 means nothing is left to process. `done` is tried after each step, and what is
      // already queued is drained before the deadline is looked at, so even a deadline already
      // past gets one full read.
      const int r = checkBus(sd_bus_process(monitor_.get(), &m), "reading the monitor");
      sd::Message owned(m);
      if (m != nullptr) onMessage(m);
      if (done()) return true;
      if (r == 0) break;
    }
    const auto now = Clock::now();
    if (now >= end) return false;
    // Rounded up, because 500 ns left would otherwise become a wait of 0 µs and the loop would
    // spin until the end.
    const auto wait = std::chrono::ceil<std::chrono::microseconds>(end - now);
    checkBus(sd_bus_wait(monitor_.get(), static_cast<std::uint64_t>(wait.count())),
             "waiting on the monitor");
  }
}

std::optional<SleepRequest> SleepRequests::waitForAnswered(std::size_t from,
                                                           std::chrono::milliseconds deadline) {
  std::optional<SleepRequest> found;
  serveUntil(
      [&] {
        // Takes the earliest recorded request that has an answer, not the one answered first.
        // Requests before `from` are ignored, and one that never gets a reply is passed over.
        for (std::size_t i = from; i < requests_.size(); ++i) {
          if (requests_[i].answered) {
            found = requests_[i];
            return true;
          }
        }
        return false;
      },
      Clock::now() + deadline);
  return found;
}

std::optional<SleepRequest> SleepRequests::waitForRequest(std::size_t from,
                                                          std::chrono::milliseconds deadline) {
  if (!serveUntil([&] { return requests_.size() > from; }, Clock::now() + deadline)) {
    return std::nullopt;
  }
  // This is a copy and may still be unanswered; an answer read later shows only in the stored
  // request.
  return requests_[from];
}

void SleepRequests::serveFor(std::chrono::milliseconds span) {
  // The condition never holds, so messages are read and recorded for the whole span.
  serveUntil([] { return false; }, Clock::now() + span);
}

}  // namespace tarnwick::testing
