// SPDX-License-Identifier: GPL-3.0-or-later

// The program's one way of calling a peer, and its watch on who owns a name, against a peer of
// the test's on a private session bus, both served by the test's loop.

#include "platform/bus/sd_bus.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/bus/read.hpp"
#include "platform/tests/support/session_bus_test.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// One string serves as the peer's bus name and as its interface, which is why call() can pass it
// for both.
constexpr const char* kPeer = "org.example.Peer";

// A peer that answers Echo with its text, refuses Refuse with a D-Bus error of its own, answers
// Shape with a number where a text is expected, never answers Hang, and counts what it was asked.
class Peer {
 public:
  // The object is in place and the connection is on the loop before the name is requested, so
  // whoever sees the name owned can call the object at once.
  Peer(const std::string& address, sd_event* loop) : bus_(testing::connectBus(address)) {
    sd_bus_slot* slot = nullptr;
    EXPECT_GE(sd_bus_add_object_vtable(bus_.get(), &slot, "/", kPeer, kVtable, this), 0);
    object_.reset(slot);
    EXPECT_GE(sd_bus_attach_event(bus_.get(), loop, 0), 0);
    EXPECT_GE(sd_bus_request_name(bus_.get(), kPeer, 0), 0);
  }
  // Takes the connection off the loop while both still exist. The members then go in reverse
  // order, the object's slot before its bus.
  ~Peer() { sd_bus_detach_event(bus_.get()); }
  // The vtable is registered with `this` as its userdata, so a copy's callbacks would still act on
  // the original.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  [[nodiscard]] std::string uniqueName() const {
    const char* name = nullptr;
    EXPECT_GE(sd_bus_get_unique_name(bus_.get(), &name), 0);
    return name != nullptr ? name : "";
  }

  // Each handler counts before it does anything else, so a refused or unanswered call counts as
  // well.
  int asked = 0;
  std::vector<sd::Message> hanging;  // the calls to Hang, never answered

 private:
  // A negative return makes sd-bus send the caller an error reply. The text is copied into a
  // string because the reply needs a terminated C string, which a view does not promise.
  static int onEcho(sd_bus_message* m, void* userdata, sd_bus_error*) {
    ++static_cast<Peer*>(userdata)->asked;
    std::string_view text;
    if (int r = sd::read(m, text); r < 0) return r;
    return sd_bus_reply_method_return(m, "s", std::string(text).c_str());
  }
  // sd_bus_error_set() returns a negative number for an error it has set, and sd-bus answers with
  // the name and text stored in `error`.
  static int onRefuse(sd_bus_message*, void* userdata, sd_bus_error* error) {
    ++static_cast<Peer*>(userdata)->asked;
    return sd_bus_error_set(error, "org.example.Error.Refused", "not today");
  }
  static int onShape(sd_bus_message* m, void* userdata, sd_bus_error*) {
    ++static_cast<Peer*>(userdata)->asked;
    return sd_bus_reply_method_return(m, "u", 7U);
  }
  // Returning 1 marks the call as handled, so sd-bus sends no reply of its own and the caller is
  // left to its timeout. The extra reference is handed to `hanging`, which outlives this callback.
  static int onHang(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Peer*>(userdata);
    ++self->asked;
    self->hanging.emplace_back(sd_bus_message_ref(m));
    return 1;
  }

  // sd-bus keeps a pointer to this table and checks a call's arguments against it before running a
  // handler. Shape truly declares "u" here, so only the caller's expectation of "s" is at odds
  // with the answer.
  static constexpr sd_bus_vtable kVtable[] = {SD_BUS_VTABLE_START(0),
                                              SD_BUS_METHOD("Echo", "s", "s", &Peer::onEcho, 0),
                                              SD_BUS_METHOD("Refuse", "", "", &Peer::onRefuse, 0),
                                              SD_BUS_METHOD("Shape", "", "u", &Peer::onShape, 0),
                                              SD_BUS_METHOD("Hang", "", "", &Peer::onHang, 0),
                                              SD_BUS_VTABLE_END};

  sd::Bus bus_;
  sd::Slot object_;
};

class ACall : public testing::OnPrivateSessionBus {
 protected:
  // A skip or a fatal failure in the base's SetUp only returns from that function, so it has to be
  // checked before the bus and the loop are used.
  void SetUp() override {
    OnPrivateSessionBus::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    peer_.emplace(buses_->sessionBusAddress(), loop_.get());
  }
  // The peer goes first, because its destructor still detaches its connection from the loop.
  void TearDown() override {
    peer_.reset();
    OnPrivateSessionBus::TearDown();
  }

  static sd::MethodCall call(const char* member, const char* replySignature,
                             std::chrono::microseconds timeout = 5s) {
    return sd::MethodCall{kPeer, "/", kPeer, member, replySignature, timeout};
  }

  // Sends `member` and keeps its pending call; the answer lands in `answer_`.
  void send(const sd::MethodCall& what, const char* text = nullptr) {
    auto message = sd::newMethodCall(bus_.get(), what);
    ASSERT_TRUE(message) << message.error().describe();
    if (text != nullptr) {
      ASSERT_GE(sd_bus_message_append(message->get(), "s", text), 0);
    }
    // The callback writes into this fixture, and the call lives only as long as its slot. Keeping
    // the slot in `pending_` therefore allows one call at a time: another send() replaces, and so
    // cancels, one still pending.
    auto slot = sd::callAsync(bus_.get(), message->get(), what, [this](Result<sd::Message> reply) {
      answer_.emplace(std::move(reply));
    });
    ASSERT_TRUE(slot) << slot.error().describe();
    pending_ = std::move(*slot);
  }

  std::optional<Peer> peer_;
  // Two layers: the optional is empty until the callback has run, and the Result in it then holds
  // a reply or an error. Tests wait on the outer one and check the inner one.
  std::optional<Result<sd::Message>> answer_;
  sd::Slot pending_;
};

TEST_F(ACall, GivesTheReplyOfTheShapeItExpects) {
  send(call("Echo", "s"), "hello");
  ASSERT_TRUE(runUntil([&] { return answer_.has_value(); }));
  ASSERT_TRUE(*answer_) << answer_->error().describe();
  std::string text;
  ASSERT_GT(sd::read((*answer_)->get(), text), 0);
  EXPECT_EQ(text, "hello");
}

// `message` holds the member called, `name` the D-Bus error and `detail` the peer's text;
// describe() joins them as message: name (detail).
TEST_F(ACall, KeepsThePeersErrorNameAndItsWordsApart) {
  send(call("Refuse", ""));
  ASSERT_TRUE(runUntil([&] { return answer_.has_value(); }));
  ASSERT_FALSE(*answer_);
  const Error& error = answer_->error();
  EXPECT_EQ(error.name, "org.example.Error.Refused");
  EXPECT_EQ(error.detail, "not today");
  EXPECT_EQ(error.message, "Refuse");
  EXPECT_EQ(error.describe(), "Refuse: org.example.Error.Refused (not today)");
}

TEST_F(ACall, TakesAReplyOfAnotherShapeForAnError) {
  send(call("Shape", "s"));
  ASSERT_TRUE(runUntil([&] { return answer_.has_value(); }));
  ASSERT_FALSE(*answer_);
  EXPECT_EQ(answer_->error().code, -EBADMSG);
  EXPECT_THAT(answer_->error().describe(), ::testing::HasSubstr("\"u\""));
}

// The peer sends nothing, so this error arises on the caller's side once the 100 ms are over.
TEST_F(ACall, EndsWithAnErrorWhenThePeerNeverAnswers) {
  send(call("Hang", "", 100ms));
  ASSERT_TRUE(runUntil([&] { return answer_.has_value(); }));
  ASSERT_FALSE(*answer_);
  EXPECT_EQ(answer_->error().name, "org.freedesktop.DBus.Error.NoReply")
      << answer_->error().describe();
}

TEST_F(ACall, IsCancelledWithItsSlot) {
  send(call("Echo", "s"), "first");
  // The loop has not run since the call was sent, so its answer cannot have been delivered yet.
  // The count of 2 below shows that cancelling drops the answer and not the request.
  pending_.reset();
  // A second call, answered after the first: by then the first's answer has come and gone.
  std::optional<Result<sd::Message>> second;
  const auto what = call("Echo", "s");
  auto message = sd::newMethodCall(bus_.get(), what);
  ASSERT_TRUE(message);
  ASSERT_GE(sd_bus_message_append(message->get(), "s", "second"), 0);
  // This call has its own slot and result instead of going through send(), which would fill
  // `answer_`, the very thing that must stay empty here.
  auto slot = sd::callAsync(bus_.get(), message->get(), what,
                            [&](Result<sd::Message> reply) { second.emplace(std::move(reply)); });
  ASSERT_TRUE(slot);
  ASSERT_TRUE(runUntil([&] { return second.has_value(); }));
  EXPECT_EQ(peer_->asked, 2);
  EXPECT_FALSE(answer_.has_value());
}

TEST_F(ACall, WhoseAnswerNobodyWaitsForGoesOutAndItsAnswerIsDropped) {
  // The answers that reach the client's filters: those no pending call took.
  std::vector<std::string> answered;
  sd_bus_slot* raw = nullptr;
  ASSERT_GE(sd_bus_add_filter(
                bus_.get(), &raw,
                [](sd_bus_message* m, void* userdata, sd_bus_error*) {
                  // Only replies carry a reply cookie; for signals and calls this fails and they
                  // are not recorded. Returning 0 below lets the message go on to other handlers.
                  if (sd_bus_message_get_reply_cookie(m, nullptr) >= 0) {
                    static_cast<std::vector<std::string>*>(userdata)->emplace_back(
                        sd_bus_message_get_signature(m, 1));
                  }
                  return 0;
                },
                &answered),
            0);
  // Declared after `answered`, so the filter is removed before the vector it writes to is
  // destroyed.
  const sd::Slot filter(raw);
  {
    const auto what = call("Echo", "s");
    auto message = sd::newMethodCall(bus_.get(), what);
    ASSERT_TRUE(message);
    ASSERT_GE(sd_bus_message_append(message->get(), "s", "nobody listens"), 0);
    // No callback is given and the result is dropped at the end of this statement, yet the call
    // must still go out: the peer's count of 2 includes it.
    EXPECT_TRUE(sd::callAsync(bus_.get(), message->get(), what));
  }
  // An answer that someone waits for, sent after it: the first has come by the time it does.
  send(call("Echo", "s"), "listened to");
  ASSERT_TRUE(runUntil([&] { return answer_.has_value(); }));
  EXPECT_EQ(peer_->asked, 2);
  EXPECT_THAT(answered, ::testing::IsEmpty());
  std::string text;
  ASSERT_TRUE(*answer_);
  ASSERT_GT(sd::read((*answer_)->get(), text), 0);
  EXPECT_EQ(text, "listened to");
}

class ANameOwnerWatch : public testing::OnPrivateSessionBus {
 protected:
  // The watch goes before the peer, so the peer's leaving is not reported to a fixture that is
  // being taken down.
  void TearDown() override {
    watch_.reset();
    peer_.reset();
    OnPrivateSessionBus::TearDown();
  }

  // Called by each test rather than by SetUp, so that a test can choose whether the name has an
  // owner before the watch begins.
  void watch() {
    watch_.emplace(bus_.get(), kPeer, [this](const std::string& owner, bool first) {
      seen_.emplace_back(owner, first);
    });
  }

  std::optional<sd::NameOwnerWatch> watch_;
  std::optional<Peer> peer_;
  std::vector<std::pair<std::string, bool>> seen_;  // each owner told, and whether it came first
};

TEST_F(ANameOwnerWatch, TellsTheOwnerAtFirstAndEachChangeAfter) {
  peer_.emplace(buses_->sessionBusAddress(), loop_.get());
  const std::string first = peer_->uniqueName();
  watch();
  EXPECT_TRUE(watch_->started());
  ASSERT_TRUE(runUntil([&] { return !seen_.empty(); }));
  EXPECT_EQ(watch_->owner(), first);

  // Ending the peer's connection makes the bus release its name, which the watch tells as an empty
  // owner. Each change is awaited before the next is made, giving {first, true}, {"", false},
  // {second, false}.
  peer_.reset();
  ASSERT_TRUE(runUntil([&] { return seen_.size() == 2; }));
  peer_.emplace(buses_->sessionBusAddress(), loop_.get());
  const std::string second = peer_->uniqueName();
  ASSERT_TRUE(runUntil([&] { return seen_.size() == 3; }));
  EXPECT_THAT(seen_, ElementsAre(std::pair{first, true}, std::pair{std::string(), false},
                                 std::pair{second, false}));
  EXPECT_EQ(watch_->owner(), second);
}

TEST_F(ANameOwnerWatch, SaysNothingFirstOfANameNobodyOwns) {
  watch();
  EXPECT_TRUE(watch_->started());
  // The bus daemon answers in order: once it has answered this, it has said that nobody owns
  // the name, before anybody does.
  sd_bus_message* id = nullptr;
  // This call blocks without running the loop. It is sent on the watch's own connection, after the
  // watch's requests, which is what makes the order of the answers count.
  ASSERT_GE(sd_bus_call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetId", nullptr, &id, ""),
            0);
  sd_bus_message_unref(id);
  peer_.emplace(buses_->sessionBusAddress(), loop_.get());
  ASSERT_TRUE(runUntil([&] { return !seen_.empty(); }));
  // The single entry carries false: the initial lack of an owner was not told, and the owner that
  // came later counts as a change, not as the first answer.
  EXPECT_THAT(seen_, ElementsAre(std::pair{peer_->uniqueName(), false}));
}

// With a null bus the constructor must neither fail nor call back. The test needs no fixture, as
// no bus is involved.
TEST(NameOwnerWatchWithoutABus, SaysItWatchesNothing) {
  bool told = false;
  const sd::NameOwnerWatch watch(nullptr, kPeer, [&](const std::string&, bool) { told = true; });
  EXPECT_FALSE(watch.started());
  EXPECT_FALSE(told);
}

}  // namespace
}  // namespace tarnwick
