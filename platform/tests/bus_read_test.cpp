// SPDX-License-Identifier: GPL-3.0-or-later

// Reading messages by the types of the variables they go into, on messages built as a peer
// would send them.

#include "platform/bus/read.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bus/sd_bus.hpp"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;

// Messages made on a connection that never talks to anyone: one end of a socket pair.
class ABusMessage : public ::testing::Test {
 protected:
  // The bus takes over ends[0] and closes it itself, so only the other end is kept in peer_. It is
  // stored before anything else can fail, because TearDown() runs even after a failed assertion
  // here.
  void SetUp() override {
    int ends[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    peer_ = ends[1];
    sd_bus* raw = nullptr;
    ASSERT_GE(sd_bus_new(&raw), 0);
    bus_.reset(raw);
    ASSERT_GE(sd_bus_set_fd(raw, ends[0], ends[0]), 0);
    ASSERT_GE(sd_bus_negotiate_fds(raw, 1), 0);
    // Needed though nothing is sent: sd-bus makes no messages on a connection that was never
    // started.
    ASSERT_GE(sd_bus_start(raw), 0);
  }
  void TearDown() override {
    // Closed before it goes: nobody reads what it would flush.
    if (bus_) sd_bus_close(bus_.get());
    bus_.reset();
    if (peer_ >= 0) (void)::close(peer_);
  }

  // A message whose body `fill` appends, ready to be read from its start.
  sd::Message message(const std::function<int(sd_bus_message*)>& fill) {
    sd_bus_message* raw = nullptr;
    // EXPECT and not ASSERT, which returns without a value and so does not compile in a function
    // that returns a message.
    EXPECT_GE(sd_bus_message_new_method_call(bus_.get(), &raw, "org.example.Peer", "/",
                                             "org.example.Peer", "Tell"),
              0);
    sd::Message m(raw);
    EXPECT_GE(fill(raw), 0);
    // A message can be rewound and read only once it is sealed, so the order of these two steps is
    // fixed. The cookie 1 is arbitrary, as no reply is matched to it.
    EXPECT_GE(sd_bus_message_seal(raw, 1, 0), 0);
    EXPECT_GE(sd_bus_message_rewind(raw, 1), 0);
    return m;
  }

  sd::Bus bus_;
  int peer_ = -1;
};

TEST_F(ABusMessage, GivesEachBasicValueInTheTypeOfItsVariable) {
  const auto m = message([](sd_bus_message* raw) {
    // Several values lie beyond the signed range of their width, so a wrong sign would show: 200
    // would come out as -56, 60000 as -5536 and 4000000000 as -294967296.
    return sd_bus_message_append(raw, "bynqiuxtds", 1, std::uint8_t{200}, std::int16_t{-2},
                                 std::uint16_t{60000}, std::int32_t{-70000},
                                 std::uint32_t{4000000000U}, std::int64_t{-5000000000},
                                 std::uint64_t{18000000000000000000U}, 0.5, "text");
  });
  bool b = false;
  std::uint8_t y = 0;
  std::int16_t n = 0;
  std::uint16_t q = 0;
  std::int32_t i = 0;
  std::uint32_t u = 0;
  std::int64_t x = 0;
  std::uint64_t t = 0;
  double d = 0;
  std::string s;
  ASSERT_GT(sd::read(m.get(), b, y, n, q, i, u, x, t, d, s), 0);
  EXPECT_TRUE(b);
  EXPECT_EQ(y, 200);
  EXPECT_EQ(n, -2);
  EXPECT_EQ(q, 60000);
  EXPECT_EQ(i, -70000);
  EXPECT_EQ(u, 4000000000U);
  EXPECT_EQ(x, -5000000000);
  EXPECT_EQ(t, 18000000000000000000U);
  EXPECT_EQ(d, 0.5);
  EXPECT_EQ(s, "text");
  // Nothing is left, and nothing more is read.
  std::string_view more = "untouched";
  // At the end of the message the result is -ENXIO, while at the end of an array it is 0, as the
  // cases further down show.
  EXPECT_EQ(sd::read(m.get(), more), -ENXIO);
  EXPECT_EQ(more, "untouched");
}

TEST_F(ABusMessage, GivesAnObjectPathAndADescriptorAsTheirOwnTypes) {
  const auto m = message([this](sd_bus_message* raw) {
    return sd_bus_message_append(raw, "oh", "/org/example/Inhibitor1", peer_);
  });
  sd::ObjectPath path;
  sd::UnixFd fd;
  std::string_view text;
  // Each is its own type: a path is not a text.
  EXPECT_EQ(sd::read(m.get(), text), -ENXIO);
  // The refused read consumed nothing: the path is still the next value.
  ASSERT_GT(sd::read(m.get(), path, fd), 0);
  EXPECT_EQ(path.text, "/org/example/Inhibitor1");
  // The message's own copy of the descriptor, open as long as the message is.
  EXPECT_GE(fd.fd, 0);
  EXPECT_NE(fd.fd, peer_);
  EXPECT_GE(::fcntl(fd.fd, F_GETFD), 0);
}

TEST_F(ABusMessage, RefusesValuesOfAnotherTypeOrShape) {
  // Each case fills a message, reads it in a way that does not fit and names the exact result.
  // Callers tell these results apart: -ENXIO for a wrong type or a message that has ended,
  // -EBADMSG for an array that ends midway, 0 for an array with nothing left.
  const struct {
    const char* name;
    std::function<int(sd_bus_message*)> fill;
    std::function<int(sd_bus_message*)> read;
    int result;
  } cases[] = {
      {"a text read as a number",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "text"); },
       [](sd_bus_message* m) {
         std::uint32_t u = 0;
         return sd::read(m, u);
       },
       -ENXIO},
      {"a 32-bit number read as a 64-bit one",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "u", 7U); },
       [](sd_bus_message* m) {
         std::uint64_t t = 0;
         // Numbers are not widened, even where the value would fit.
         return sd::read(m, t);
       },
       -ENXIO},
      {"fewer values than asked for",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "u", 7U); },
       [](sd_bus_message* m) {
         std::uint32_t id = 0;
         std::string_view action;
         // The id is read and then the message itself ends. That gives -ENXIO, not the -EBADMSG of
         // an array ending at the same point.
         return sd::read(m, id, action);
       },
       -ENXIO},
      {"an array that ends inside the values asked for",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "as", 1, "one"); },
       [](sd_bus_message* m) {
         std::string_view first;
         std::string_view second;
         int r = sd_bus_message_enter_container(m, 'a', "s");
         // "one" goes into the first variable and the array ends before the second, so the values
         // are incomplete and not merely finished.
         return r < 0 ? r : sd::read(m, first, second);
       },
       -EBADMSG},
      {"an array that has ended",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "as", 0); },
       [](sd_bus_message* m) {
         std::string_view text;
         int r = sd_bus_message_enter_container(m, 'a', "s");
         // The array ends before the first value, which is no error: a loop over the elements can
         // read until it gets 0.
         return r < 0 ? r : sd::read(m, text);
       },
       0},
      {"a variant of another type",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "s", "yes"); },
       [](sd_bus_message* m) {
         bool b = false;
         // UPowerSupply's readOr() depends on this exact code, turning it into a fallback value;
         // with another one it would give up the whole list.
         return sd::readVariant(m, b);
       },
       -ENXIO},
      {"an array of numbers read as texts",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "au", 2, 1U, 2U); },
       [](sd_bus_message* m) {
         std::vector<std::string> texts;
         return sd::readStrings(m, texts);
       },
       -ENXIO},
      {"a property list that is not one",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "a{ss}", 1, "Mode", "idle"); },
       [](sd_bus_message* m) {
         std::string mode;
         // The values here are plain texts and not variants, so the list is refused although it
         // has the right name in it.
         return sd::readProperties(m, sd::Property("Mode", mode));
       },
       -ENXIO},
  };
  for (const auto& c : cases) {
    const auto m = message(c.fill);
    EXPECT_EQ(c.read(m.get()), c.result) << c.name;
  }
}

TEST_F(ABusMessage, GivesAVariantsValueOnlyWhenItHasTheVariablesType) {
  const auto m = message(
      [](sd_bus_message* raw) { return sd_bus_message_append(raw, "vv", "b", 1, "s", "display"); });
  bool registered = false;
  ASSERT_GT(sd::readVariant(m.get(), registered), 0);
  EXPECT_TRUE(registered);
  std::uint32_t number = 9;
  // The variant holds a text. The variable keeps the 9 it had, so a caller's default survives a
  // refusal.
  EXPECT_LT(sd::readVariant(m.get(), number), 0);
  EXPECT_EQ(number, 9U);
}

TEST_F(ABusMessage, GivesAnArrayOfTextsOrOfObjectPaths) {
  const auto m = message([](sd_bus_message* raw) {
    int r = sd_bus_message_append(raw, "as", 2, "idle", "sleep");
    if (r >= 0) r = sd_bus_message_append(raw, "ao", 1, "/org/example/Inhibitor1");
    if (r >= 0) r = sd_bus_message_append(raw, "as", 0);
    return r;
  });
  std::vector<std::string> texts;
  ASSERT_GT(sd::readStrings(m.get(), texts), 0);
  EXPECT_THAT(texts, ElementsAre("idle", "sleep"));
  std::vector<std::string> paths;
  // The element type is a text unless told otherwise; object paths need the 'o', being a type of
  // their own on the bus.
  ASSERT_GT(sd::readStrings(m.get(), paths, 'o'), 0);
  EXPECT_THAT(paths, ElementsAre("/org/example/Inhibitor1"));
  std::vector<std::string> none;
  // An empty array that was read is a success above 0, so it cannot be mistaken for the 0 that
  // marks an end.
  ASSERT_GT(sd::readStrings(m.get(), none), 0);
  EXPECT_TRUE(none.empty());
}

TEST_F(ABusMessage, GivesTheNamedPropertiesAndSkipsTheOthers) {
  const auto m = message([](sd_bus_message* raw) {
    int r = sd_bus_message_open_container(raw, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_append(raw, "{sv}", "Enabled", "b", 1);
    // One this reader does not know, of a shape it never reads.
    if (r >= 0) r = sd_bus_message_append(raw, "{sv}", "Future", "a{sv}", 1, "x", "u", 3U);
    // Placed after the unknown property on purpose: it comes out right only if the nested list
    // before it was skipped whole.
    if (r >= 0) r = sd_bus_message_append(raw, "{sv}", "Mode", "s", "display");
    if (r >= 0) r = sd_bus_message_append(raw, "{sv}", "Until", "t", std::uint64_t{1700000000});
    if (r >= 0) r = sd_bus_message_close_container(raw);
    if (r >= 0) r = sd_bus_message_append(raw, "s", "after");
    return r;
  });
  bool enabled = false;
  std::string mode;
  std::uint64_t until = 0;
  bool held = true;  // not in the list: left as it is
  // A property asked for but not sent, like Held, does not make the read fail, so a caller sets
  // its defaults beforehand.
  ASSERT_GT(
      sd::readProperties(m.get(), sd::Property("Enabled", enabled), sd::Property("Mode", mode),
                         sd::Property("Held", held), sd::Property("Until", until)),
      0);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(mode, "display");
  EXPECT_EQ(until, 1700000000U);
  EXPECT_TRUE(held);
  // The whole list was read: what follows it comes next.
  std::string_view after;
  ASSERT_GT(sd::read(m.get(), after), 0);
  EXPECT_EQ(after, "after");
}

TEST_F(ABusMessage, StopsGoingThroughPropertiesAtTheFirstFailure) {
  const auto m = message([](sd_bus_message* raw) {
    return sd_bus_message_append(raw, "a{sv}", 2, "First", "u", 1U, "Second", "u", 2U);
  });
  std::vector<std::string> seen;
  EXPECT_EQ(sd::forEachProperty(m.get(),
                                [&](std::string_view name) {
                                  seen.emplace_back(name);
                                  // The value is left unread, and the callback's own code has to
                                  // come back unchanged. The walk ends there, so "Second" is never
                                  // seen.
                                  return -EPROTO;
                                }),
            -EPROTO);
  EXPECT_THAT(seen, ElementsAre("First"));
}

}  // namespace
}  // namespace tarnwick
