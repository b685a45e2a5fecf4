// SPDX-License-Identifier: GPL-3.0-or-later

// ListInhibitors as the blocker scan sees it: the translation of its entries into inhibitions,
// and replies of every shape from a peer that owns logind's name.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/bus/sd_bus.hpp"
#include "platform/bus/system_bus.hpp"
#include "platform/locks/logind.hpp"
#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/private_buses.hpp"

namespace tarnwick {
namespace {

// An entry of ListInhibitors, as a peer sends it.
using Sent = testing::Inhibitor;

// Each row pairs an entry as sent with the inhibition it must become, nullopt meaning it is
// dropped. The scope list is split at its colons and matched by whole names in exact case:
// "sleep:shutdown:idle" gives both prevents with shutdown ignored, while "idler:Sleep:sleepy"
// gives none.
TEST(InhibitionOf, KeepsTheBlockingLocksOfIdleOrSleepWithWhatTheyPrevent) {
  constexpr Prevents kDisplay{.displaySleep = true};
  constexpr Prevents kSystem{.systemSleep = true};
  constexpr Prevents kBoth{.displaySleep = true, .systemSleep = true};
  // The cast to a signed 32-bit number sets the limit the last rows probe: 0x7FFFFFFF still fits
  // as a process identifier, while 0x80000000 would turn negative, so that entry must be dropped.
  const auto held = [](std::uint32_t pid, Prevents prevents, std::string who, std::string why) {
    return Inhibition{ProcessOwner{static_cast<std::int32_t>(pid)}, prevents, true, std::move(who),
                      std::move(why)};
  };
  const struct {
    Sent sent;
    std::optional<Inhibition> read;
  } cases[] = {
      {{"idle", "Videos", "Playing", "block", 1000, 40}, held(40, kDisplay, "Videos", "Playing")},
      // Weak: it holds against nobody the desktop asks as (logind.cpp).
      {{"sleep", "Backup", "Copying", "block-weak", 0, 41}, std::nullopt},
      {{"idle:sleep", "Videos", "Also", "block", 1000, 40}, held(40, kBoth, "Videos", "Also")},
      {{"sleep:shutdown:idle", "All", "", "block", 0, 42}, held(42, kBoth, "All", "")},
      {{"shutdown:sleep", "Updater", "", "block", 0, 43}, held(43, kSystem, "Updater", "")},
      {{"idle:sleep", "Delayed", "", "delay", 0, 44}, std::nullopt},
      {{"sleep", "Odd", "", "whatever", 0, 44}, std::nullopt},
      {{"handle-lid-switch", "Power", "", "block", 0, 45}, std::nullopt},
      {{"shutdown", "Guard", "", "block", 0, 45}, std::nullopt},
      {{"idler:Sleep:sleepy", "Near misses", "", "block", 0, 46}, std::nullopt},
      {{"", "", "", "", 0, 47}, std::nullopt},
      // No process can have these identifiers.
      {{"idle", "A", "", "block", 0, 0x7FFFFFFFU}, held(0x7FFFFFFFU, kDisplay, "A", "")},
      {{"idle", "B", "", "block", 0, 0x80000000U}, std::nullopt},
      {{"idle", "C", "", "block", 0, 0xFFFFFFFFU}, std::nullopt},
  };
  for (const auto& c : cases) {
    const InhibitorEntry entry{c.sent.what, c.sent.who, c.sent.why,
                               c.sent.mode, c.sent.uid, c.sent.pid};
    EXPECT_EQ(inhibitionOf(entry), c.read) << c.sent.what << " " << c.sent.who;
  }
}

// Only the mode differs from what inhibitionOf accepts: "block-weak" on sleep yields the full
// inhibition, its blocking flag included. A plain block or delay lock gives nullopt here, and so
// does a weak lock on shutdown alone, which prevents neither kind of sleep.
TEST(WeakInhibitionOf, ReadsAWeakLockAsTheLockItWouldBeIfItBlocked) {
  const auto entry = [](std::string_view what, std::string_view mode) {
    return InhibitorEntry{what, "Backup", "Copying", mode, 0, 41};
  };
  EXPECT_EQ(
      weakInhibitionOf(entry("sleep", "block-weak")),
      (Inhibition{ProcessOwner{41}, Prevents{.systemSleep = true}, true, "Backup", "Copying"}));
  EXPECT_EQ(weakInhibitionOf(entry("sleep", "block")), std::nullopt);
  EXPECT_EQ(weakInhibitionOf(entry("sleep", "delay")), std::nullopt);
  EXPECT_EQ(weakInhibitionOf(entry("shutdown", "block-weak")), std::nullopt);
}

// A peer at the other end of a socket pair that answers ListInhibitors however a test says.
class FakeLogindPeer final : public BusConnection {
 public:
  using Answer = std::function<int(sd_bus_message* call)>;

  // Both ends are plain peers with no bus daemon between them, so neither says Hello nor has a
  // unique name. Each connection takes over its descriptor once sd_bus_set_fd() succeeds. The
  // object is registered before the thread starts, so no call can arrive ahead of its handler.
  explicit FakeLogindPeer(Answer answer) : answer_(std::move(answer)) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    sd_bus* raw = nullptr;
    sd_id128_t id{};
    sd_id128_randomize(&id);
    EXPECT_GE(sd_bus_new(&raw), 0);
    server_.reset(raw);
    EXPECT_GE(sd_bus_set_fd(raw, fds[0], fds[0]), 0);
    EXPECT_GE(sd_bus_set_server(raw, 1, id), 0);
    EXPECT_GE(sd_bus_start(raw), 0);
    sd_bus_slot* slot = nullptr;
    // A bare object callback matches by path and not by member or signature, which leaves the
    // whole answer to the test. It keeps `this` as its user data, so the peer must stay where it
    // was built.
    EXPECT_GE(
        sd_bus_add_object(raw, &slot, "/org/freedesktop/login1", &FakeLogindPeer::onCall, this), 0);
    object_.reset(slot);

    EXPECT_GE(sd_bus_new(&raw), 0);
    client_.reset(raw);
    EXPECT_GE(sd_bus_set_fd(raw, fds[1], fds[1]), 0);
    EXPECT_GE(sd_bus_start(raw), 0);

    // An sd-bus connection must not be used by two threads at once: from here on this thread alone
    // works the server end, and the client end stays with the test's thread. Answers therefore run
    // on this thread too.
    serving_ = std::thread([this] {
      while (!stop_) {
        int r = sd_bus_process(server_.get(), nullptr);
        if (r < 0) break;
        // Waits only when nothing was left to process, and at most 50 ms, so that a change of
        // stop_ is noticed even if no message comes.
        if (r == 0) sd_bus_wait(server_.get(), 50'000);
      }
    });
  }
  // The join must come before the members go: the thread uses server_ and answer_, and destroying
  // a std::thread that is still joinable ends the process.
  ~FakeLogindPeer() override {
    stop_ = true;
    serving_.join();
  }

  Result<sd_bus*> get() override { return client_.get(); }

 private:
  // sd-bus reads the result: negative sends the caller an error reply, positive means handled, and
  // 0 lets it look further and finally answer that the object is unknown.
  static int onCall(sd_bus_message* call, void* userdata, sd_bus_error*) {
    return static_cast<FakeLogindPeer*>(userdata)->answer_(call);
  }

  Answer answer_;
  sd::Bus server_;
  sd::Slot object_;
  sd::Bus client_;
  std::atomic<bool> stop_ = false;
  std::thread serving_;
};

// Replies with the contents `fill` appends under the signature it chooses.
FakeLogindPeer::Answer reply(std::function<int(sd_bus_message*)> fill) {
  return [fill = std::move(fill)](sd_bus_message* call) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_return(call, &raw);
    // Takes ownership before the result is checked, so the message is released on each way out;
    // after a failed creation it just holds null.
    sd::Message message(raw);
    if (r >= 0) r = fill(raw);
    // With a null bus, sd-bus sends on the connection the message was made for, here the server
    // end that received the call.
    if (r >= 0) r = sd_bus_send(nullptr, raw, nullptr);
    return r < 0 ? r : 1;
  };
}

// The first failure sticks in `r` and skips the remaining appends. An empty list still opens and
// closes the array, which makes a valid reply with no entries.
int inhibitors(sd_bus_message* m, const std::vector<Sent>& list) {
  int r = sd_bus_message_open_container(m, 'a', "(ssssuu)");
  for (const auto& i : list) {
    if (r >= 0) {
      r = sd_bus_message_append(m, "(ssssuu)", i.what.c_str(), i.who.c_str(), i.why.c_str(),
                                i.mode.c_str(), i.uid, i.pid);
    }
  }
  return r < 0 ? r : sd_bus_message_close_container(m);
}

// What `start` hands its callback, while the peer's client connection is served.
template <class T>
Result<T> answerOf(FakeLogindPeer& peer,
                   const std::function<void(std::function<void(Result<T>)>)>& start) {
  // Stays empty until the callback runs, so a result that is itself an error still ends the wait
  // and is told apart from no answer at all.
  std::optional<Result<T>> answer;
  start([&](Result<T> result) { answer.emplace(std::move(result)); });
  if (!testing::serveUntil(*peer.get(), [&] { return answer.has_value(); })) {
    return Error{-ETIMEDOUT, {}, "no answer in the test's time"};
  }
  return std::move(*answer);
}

// Every entry of the peer's reply, copied.
Result<std::vector<Sent>> listed(LogindAssertionTable& table, FakeLogindPeer& peer) {
  auto reply = answerOf<sd::Message>(peer, [&](auto done) { table.listInhibitors(done); });
  if (!reply) return reply.error();
  std::vector<Sent> entries;
  const Status read = forEachInhibitor(reply->get(), [&](const InhibitorEntry& e) {
    // The texts are copied into strings of their own because the message they are read from is
    // released when this function returns.
    entries.push_back(Sent{std::string(e.what), std::string(e.who), std::string(e.why),
                           std::string(e.mode), e.uid, e.pid});
  });
  if (!read) return read.error();
  return entries;
}

// Goes through the table's own read(), whereas listed() takes the raw reply and walks it with
// forEachInhibitor(); a test can compare the two for the same peer.
Result<std::vector<Inhibition>> inhibitions(LogindAssertionTable& table, FakeLogindPeer& peer) {
  return answerOf<std::vector<Inhibition>>(peer, [&](auto done) { table.read(std::move(done)); });
}

TEST(ListInhibitorsFromAPeer, ReadsEveryEntryWhateverItsText) {
  std::vector<Sent> sent = {
      {"idle", "", "", "block", 1, 2},
      {"sleep", "\x01\x1b[31mred\x7f", "\xE2\x80\xAE reversed", "block", 0, 3},
      {"idle", std::string(100'000, 'x'), "long", "block", 0, 4},
  };
  // Makes the reply 5003 entries long. The last has i = 4999, hence the pid 5999 and the name "app
  // 4999" expected below.
  for (std::uint32_t i = 0; i < 5000; ++i) {
    sent.push_back({"idle:sleep", "app " + std::to_string(i), "", "block", 0, 1000 + i});
  }
  // `sent` is captured by reference and read on the peer's thread, so it is declared before the
  // peer, outlives it and is not changed from here on. The same answer serves both calls below.
  FakeLogindPeer peer(reply([&](sd_bus_message* m) { return inhibitors(m, sent); }));
  LogindAssertionTable table(peer);
  auto read = listed(table, peer);
  ASSERT_TRUE(read) << read.error().describe();
  ASSERT_EQ(read->size(), sent.size());
  EXPECT_EQ((*read)[1].who, sent[1].who);
  EXPECT_EQ((*read)[2].who.size(), 100'000U);
  EXPECT_EQ(read->back().pid, 5999U);
  // As inhibitions: every one, its texts as they were sent.
  const auto kept = inhibitions(table, peer);
  ASSERT_TRUE(kept) << kept.error().describe();
  ASSERT_EQ(kept->size(), sent.size());
  EXPECT_EQ((*kept)[1].who, sent[1].who);
  EXPECT_EQ((*kept)[1].why, sent[1].why);
  EXPECT_EQ(kept->back().who, "app 4999");
}

TEST(ListInhibitorsFromAPeer, FailsOnAnyOtherShapeOfReply) {
  const std::vector<std::pair<const char*, FakeLogindPeer::Answer>> answers = {
      {"strings",
       reply([](sd_bus_message* m) { return sd_bus_message_append(m, "as", 2, "idle", "sleep"); })},
      {"short struct", reply([](sd_bus_message* m) {
         return sd_bus_message_append(m, "a(ssssu)", 1, "idle", "a", "b", "block", 0U);
       })},
      {"no body", reply([](sd_bus_message*) { return 0; })},
      {"two bodies", reply([](sd_bus_message* m) {
         // The array itself is well formed; only the number after it makes the reply wrong, so
         // reading the entries without checking the whole signature would miss this case.
         int r = inhibitors(m, {{"idle", "a", "b", "block", 0, 5}});
         return r < 0 ? r : sd_bus_message_append(m, "u", 7U);
       })},
      {"error",
       [](sd_bus_message* call) {
         return sd_bus_reply_method_errorf(call, "org.freedesktop.DBus.Error.AccessDenied", "no");
       }},
  };
  for (const auto& [name, answer] : answers) {
    FakeLogindPeer peer(answer);
    LogindAssertionTable table(peer);
    EXPECT_FALSE(inhibitions(table, peer)) << name;
  }
}

TEST(ListInhibitorsFromAPeer, GivesUpOnAPeerThatNeverAnswers) {
  // Returning 1 claims the call as handled without a reply. With 0, sd-bus would send an error
  // itself and the test would no longer reach the timeout.
  FakeLogindPeer peer([](sd_bus_message*) { return 1; });  // swallows the call
  LogindAssertionTable table(peer);
  // The call's own timeout ends the wait.
  const auto read = inhibitions(table, peer);
  ASSERT_FALSE(read);
  // Tells the call's own timeout from the one in answerOf(), whose text does not name the method.
  EXPECT_THAT(read.error().describe(), ::testing::HasSubstr("ListInhibitors"));
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

TEST(WithoutASystemBus, NothingIsHeldAndNothingIsListed) {
  const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Copied because the setenv() below may invalidate the pointer getenv() returned; afterwards
  // `previous` only says whether the variable was set.
  const std::string saved = previous ? previous : "";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tarnwick-test/bus", 1);
  SystemBus bus(nullptr);
  LogindAssertionService service(bus);
  LogindAssertionTable table(bus);
  // Empty until the callback runs, so the comparison with false fails both if creation succeeds
  // and if the callback was not called before create() returned.
  std::optional<bool> created;
  service.create(SleepPreventionMode(SleepPreventionMode::idleSleep).prevents(),
                 "Tarnwick: Prevent Idle Sleep",
                 [&](const Result<AssertionId>& id) { created = id.ok(); });
  EXPECT_EQ(created, false);  // at once: there is no bus to ask
  std::optional<bool> read;
  table.read([&](const Result<std::vector<Inhibition>>& table) { read = table.ok(); });
  EXPECT_EQ(read, false);
  if (previous) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    // A variable that was not set is removed rather than set to an empty text, so later tests in
    // this process find the environment as it was.
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace tarnwick
