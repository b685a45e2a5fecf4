// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/tests/support/bus_loop.hpp"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tarnwick::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Serves a bus connection or event loop on the calling thread until a condition holds or time runs
// out. serveBusUntil is the core: it handles what has arrived, checks the condition, then sleeps
// in poll until there is more to do. The waits for a name build on it: they subscribe to owner
// changes first, then ask the daemon for the present state, and serve only if that does not settle
// it. The remaining lookups are single questions to the bus with no waiting loop.
std::uint64_t monotonicNowUsec() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000U +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000U;
}

// Only a new owner sets the flag; a name that merely loses its owner does not. The flag is the
// waiting function's local, so it must outlive the subscription.
int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  const char* name = nullptr;
  const char* oldOwner = nullptr;
  const char* newOwner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) >= 0 && newOwner != nullptr &&
      *newOwner != '\0') {
    *static_cast<bool*>(userdata) = true;
  }
  return 0;
}

}  // namespace

Woke serveBusUntil(sd_bus* bus, const std::function<bool()>& done, Clock::time_point end,
                   int stopFd) {
  for (;;) {
    for (;;) {
      // One call handles at most one message, and 0 means none is left. Polling before that could
      // sleep while messages already read from the socket wait in memory.
      const int r = checkBus(sd_bus_process(bus, nullptr), "sd_bus_process");
      // Checked before the deadline, so a condition that already holds counts as done even when no
      // time is left.
      if (done()) return Woke::done;
      if (r == 0) break;
    }
    const auto now = Clock::now();
    if (now >= end) return Woke::timedOut;
    // Rounded up: with 0.4 ms left, rounding down would give 0 and make the loop spin.
    auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
    // sd-bus's own deadline, such as a pending call's timeout, in CLOCK_MONOTONIC.
    std::uint64_t busTimeout = 0;
    checkBus(sd_bus_get_timeout(bus, &busTimeout), "sd_bus_get_timeout");
    if (busTimeout != UINT64_MAX) {
      const std::uint64_t nowUs = monotonicNowUsec();
      // With 1500 µs left this gives 2 ms. A deadline already past gives 0, so poll returns at
      // once and sd_bus_process can act on the timeout.
      const auto busMs =
          static_cast<long long>(busTimeout > nowUs ? (busTimeout - nowUs + 999) / 1000 : 0);
      waitMs = std::min<long long>(waitMs, busMs);
    }
    std::array<pollfd, 2> fds{};
    // Asked anew each round, because the events wanted change, for instance when output is waiting
    // to be written.
    fds[0] = {checkBus(sd_bus_get_fd(bus), "sd_bus_get_fd"),
              static_cast<short>(checkBus(sd_bus_get_events(bus), "sd_bus_get_events")), 0};
    nfds_t count = 1;
    if (stopFd >= 0) fds[count++] = {stopFd, POLLIN, 0};
    const int r =
        ::poll(fds.data(), count, static_cast<int>(std::clamp<long long>(waitMs, 0, 1 << 30)));
    // An interrupted poll goes round again with the remaining time worked out afresh.
    if (r < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    // The condition has the last word, so a wait that is already fulfilled is not reported as
    // stopped.
    if (r > 0 && count == 2 && fds[1].revents != 0) return done() ? Woke::done : Woke::stopped;
  }
}

bool serveUntil(sd_bus* bus, const std::function<bool()>& done,
                std::chrono::milliseconds deadline) {
  try {
    return serveBusUntil(bus, done, Clock::now() + deadline) == Woke::done;
  } catch (const std::runtime_error&) {
    // A broken connection looks like a missed deadline to the caller; std::system_error from poll
    // is caught here too.
    return false;
  }
}

namespace {

// Subscribes `bus` to the changes of `name`'s owner, setting `changed` when it gets a new one.
// Synchronous on purpose: once it returns, the daemon sends us those changes.
sd::Slot followOwner(sd_bus* bus, const std::string& name, bool& changed) {
  // The name is put between quotes in the match rule, where these characters could end the value
  // or change the rule.
  if (name.empty() || name.find_first_of("'\\,") != std::string::npos) {
    throw std::invalid_argument("not a bus name: " + name);
  }
  sd_bus_slot* raw = nullptr;
  checkBus(sd_bus_add_match(bus, &raw,
                            ("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/"
                             "DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                             "arg0='" +
                             name + "'")
                                .c_str(),
                            onNameOwnerChanged, &changed),
           "watching the owner of " + name);
  return sd::Slot(raw);
}

}  // namespace

Woke waitForName(sd_bus* bus, const std::string& name, Clock::time_point end, int stopFd) {
  bool owned = false;
  // Subscribed before asking, so that an owner arriving in between is not missed.
  const sd::Slot match = followOwner(bus, name, owned);
  sd::BusError error;
  sd_bus_message* reply = nullptr;
  const int r =
      sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", name.c_str());
  const sd::Message answer(reply);
  if (r < 0) {
    throw std::runtime_error("NameHasOwner " + name + ": " +
                             (error.message != nullptr ? error.message : std::strerror(-r)));
  }
  // sd-bus stores a "b" as an int, so a bool here would be too small.
  int has = 0;
  checkBus(sd_bus_message_read(reply, "b", &has), "reading NameHasOwner's answer");
  if (has != 0) return Woke::done;
  return serveBusUntil(
      bus, [&] { return owned; }, end, stopFd);
}

// An owner that `accept` refuses does not end the wait: the next round starts when the name gets
// another owner. Returns an empty string at the deadline.
std::string waitForOwner(sd_bus* bus, const std::string& name,
                         const std::function<bool(const std::string& owner)>& accept,
                         Clock::time_point end) {
  for (;;) {
    bool changed = false;
    // Subscribed before asking and kept while `accept` runs, so a change during either is still
    // seen below.
    const sd::Slot match = followOwner(bus, name, changed);
    sd::BusError error;
    sd_bus_message* reply = nullptr;
    // An error is no owner yet.
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetNameOwner", &error, &reply, "s",
                           name.c_str()) >= 0) {
      const sd::Message answer(reply);
      const char* owner = nullptr;
      checkBus(sd_bus_message_read(reply, "s", &owner), "reading GetNameOwner's answer");
      std::string found = owner;
      if (accept(found)) return found;
    }
    if (serveBusUntil(
            bus, [&] { return changed; }, end) != Woke::done) {
      return {};
    }
  }
}

std::optional<pid_t> processBehind(sd_bus* bus, const std::string& name) {
  sd::BusError error;
  sd_bus_message* raw = nullptr;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "GetConnectionUnixProcessID", &error, &raw, "s",
                         name.c_str()) < 0) {
    return std::nullopt;
  }
  const sd::Message reply(raw);
  std::uint32_t pid = 0;
  if (sd_bus_message_read_basic(raw, 'u', &pid) <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

std::optional<std::string> watcherEntryOf(sd_bus* bus, pid_t pid) {
  constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
  sd::BusError error;
  char** items = nullptr;
  if (sd_bus_get_property_strv(bus, kWatcher, "/StatusNotifierWatcher", kWatcher,
                               "RegisteredStatusNotifierItems", &error, &items) < 0) {
    return std::nullopt;
  }
  std::optional<std::string> found;
  for (char** item = items; item != nullptr && *item != nullptr; ++item) {
    const std::string entry = *item;
    // An entry such as ":1.42/Item" is cut to ":1.42"; one without a slash is used whole. The
    // first match wins, but the loop goes on, because every string still has to be freed.
    if (!found && processBehind(bus, entry.substr(0, entry.find('/'))) == pid) found = entry;
    std::free(*item);  // NOLINT(*-no-malloc)
  }
  std::free(items);  // NOLINT(*-no-malloc)
  return found;
}

bool waitForName(const std::string& address, const std::string& name,
                 std::chrono::milliseconds deadline, int stopFd) {
  // Fixed before connecting, so the time spent on that counts against the same deadline.
  const auto end = Clock::now() + deadline;
  const auto bus = connectBus<UnflushedBus>(address, deadline);
  return waitForName(bus.get(), name, end, stopFd) == Woke::done;
}

bool runLoopUntil(sd_event* loop, const std::function<bool()>& done,
                  std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  while (!done()) {
    const auto left = std::chrono::ceil<std::chrono::microseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    // Waits no longer than the time left and handles at most one event, after which the condition
    // is checked again.
    if (sd_event_run(loop, static_cast<std::uint64_t>(left.count())) < 0) return false;
  }
  return true;
}

}  // namespace tarnwick::testing
