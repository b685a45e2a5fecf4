// SPDX-License-Identifier: GPL-3.0-or-later

// The media players that play, as the program follows them on a private session bus: the real
// mpv with its MPRIS plugin, started before the watch or after it, paused, resumed and ended; and
// a player of the test's own that answers what no real one would. The players and the watch are
// served by one loop, as separate programs would be.

#include "platform/media/mpris_playback.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/display_text.hpp"
#include "platform/tests/support/mpv.hpp"
#include "platform/tests/support/session_bus_test.hpp"
#include "platform/tests/support/subprocess.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::Mpv;
using testing::mpvMissing;
using Names = std::vector<std::string>;

constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRoot = "org.mpris.MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// mpv starts in a few hundred milliseconds; the machine may be busy with desktops.
constexpr auto kPlayerDeadline = 30s;

class APlaybackWatch : public testing::OnPrivateSessionBus {
 protected:
  void SetUp() override {
    OnPrivateSessionBus::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    watch_.emplace(bus_.get());
  }
  void TearDown() override {
    watch_.reset();
    OnPrivateSessionBus::TearDown();
  }

  void start() {
    watch_->start([this] { seen_.push_back(watch_->playing()); });
    EXPECT_TRUE(watch_->started()) << watch_->started().error().describe();
  }
  bool says(const Names& names, std::chrono::milliseconds deadline = kPlayerDeadline) {
    return testing::runLoopUntil(
        loop_.get(), [&] { return watch_->playing() == names; }, deadline);
  }
  // Does `act` once `name` has an owner, then waits until the name has gone from the bus, as
  // the watch's own connection hears it: by then the watch has heard it too.
  bool goneAfter(const std::string& name, const std::function<void()>& act) {
    bool owned = false;
    bool vanished = false;
    sd::NameOwnerWatch owner(bus_.get(), name, [&](const std::string& now, bool /*first*/) {
      owned = owned || !now.empty();
      vanished = owned && now.empty();
    });
    if (!testing::runLoopUntil(
            loop_.get(), [&] { return owned; }, kPlayerDeadline))
      return false;
    act();
    return testing::runLoopUntil(
        loop_.get(), [&] { return vanished; }, kPlayerDeadline);
  }
  void playPause(const std::string& name) {
    sd::BusError error;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus_.get(), name.c_str(), kPath, kPlayer, "PlayPause", &error,
                                     &reply, "");
    sd_bus_message_unref(reply);
    ASSERT_GE(r, 0) << "PlayPause: " << (error.message != nullptr ? error.message : "");
  }
  std::filesystem::path folder() const { return buses_->folder().path(); }

  std::optional<MprisPlayback> watch_;
  std::vector<Names> seen_;  // what the watch listed at each change
};

TEST_F(APlaybackWatch, FollowsARealPlayerThatComesAfterItsStartThroughPauseAndResumeToItsEnd) {
  if (auto missing = mpvMissing()) GTEST_SKIP() << *missing;
  start();
  EXPECT_TRUE(watch_->playing().empty());
  Mpv mpv(folder(), 1);
  ASSERT_TRUE(says({"mpv"})) << "mpv was not seen playing";

  playPause("org.mpris.MediaPlayer2.mpv");
  ASSERT_TRUE(says({})) << "mpv was not seen paused through its MPRIS PlayPause";
  mpv.command(R"({"command":["set_property","pause",false]})");
  ASSERT_TRUE(says({"mpv"})) << "mpv was not seen playing again through its input socket";

  // Killed, it says nothing more: its name's going alone ends its playing.
  mpv.kill();
  ASSERT_TRUE(says({})) << "mpv's going was not seen";
  EXPECT_EQ(seen_, (std::vector<Names>{{"mpv"}, {}, {"mpv"}, {}}));
}

TEST_F(APlaybackWatch, ListsPlayersThereBeforeItsStartOnceByNameAndEachGoing) {
  if (auto missing = mpvMissing()) GTEST_SKIP() << *missing;
  Mpv first(folder(), 1);
  ASSERT_FALSE(buses_->waitForSessionNameOf(first.pid(), "org.mpris.MediaPlayer2.mpv").empty());
  // The second mpv takes the name with its process's number, and waits to be told to play.
  Mpv second(folder(), 2, {"--pause"});
  const std::string secondName =
      "org.mpris.MediaPlayer2.mpv.instance" + std::to_string(second.pid());
  ASSERT_FALSE(buses_->waitForSessionNameOf(second.pid(), secondName).empty());

  start();
  ASSERT_TRUE(says({"mpv"})) << "the first mpv was not seen playing";
  playPause("org.mpris.MediaPlayer2.mpv");
  ASSERT_TRUE(says({})) << "the first mpv was not seen paused";
  second.command(R"({"command":["set_property","pause",false]})");
  ASSERT_TRUE(says({"mpv"})) << "the second mpv was not seen playing";
  // Both play, under one name.
  playPause("org.mpris.MediaPlayer2.mpv");

  ASSERT_TRUE(goneAfter("org.mpris.MediaPlayer2.mpv", [&] { first.kill(); }));
  EXPECT_EQ(watch_->playing(), Names{"mpv"}) << "the second mpv still plays";
  second.command(R"({"command":["quit"]})");
  ASSERT_TRUE(says({})) << "the second mpv's end was not seen";
  EXPECT_EQ(seen_, (std::vector<Names>{{"mpv"}, {}, {"mpv"}, {}}));
}

// What a player of the test's own answers for a property: a text, a number where a text
// belongs, or an error.
struct Answer {
  enum Kind { text, number, error } kind = text;
  std::string value;
};

// A player on a connection of its own, served by the test's loop, that answers Get from its
// table and announces what the test says, in the shape the test gives.
class FakePlayer {
 public:
  FakePlayer(const std::string& address, sd_event* loop, const std::vector<std::string>& names,
             std::map<std::string, Answer> answers)
      : bus_(testing::connectBus(address)), answers_(std::move(answers)) {
    sd_bus_slot* slot = nullptr;
    testing::checkBus(sd_bus_add_object(bus_.get(), &slot, kPath, &FakePlayer::onCall, this),
                      "serving the player");
    object_.reset(slot);
    testing::checkBus(sd_bus_attach_event(bus_.get(), loop, 0), "attaching the player");
    for (const std::string& name : names) {
      testing::checkBus(sd_bus_request_name(bus_.get(), name.c_str(), 0), "claiming " + name);
    }
  }
  ~FakePlayer() {
    object_.reset();
    sd_bus_detach_event(bus_.get());
  }
  FakePlayer(const FakePlayer&) = delete;
  FakePlayer& operator=(const FakePlayer&) = delete;

  // How many times `property` was asked for.
  int reads(const std::string& property) const {
    const auto found = reads_.find(property);
    return found == reads_.end() ? 0 : found->second;
  }
  void answer(const std::string& property, Answer answer) {
    answers_[property] = std::move(answer);
  }
  // PropertiesChanged of `interface`: `changed` with their values, `invalidated` by name alone.
  void announce(const char* interface, const std::map<std::string, Answer>& changed,
                const std::vector<std::string>& invalidated = {}) {
    sd_bus_message* raw = nullptr;
    testing::checkBus(
        sd_bus_message_new_signal(bus_.get(), &raw, kPath, kProperties, "PropertiesChanged"),
        "PropertiesChanged");
    const sd::Message m(raw);
    testing::checkBus(sd_bus_message_append(raw, "s", interface), "PropertiesChanged");
    testing::checkBus(sd_bus_message_open_container(raw, 'a', "{sv}"), "PropertiesChanged");
    for (const auto& [name, value] : changed) {
      testing::checkBus(sd_bus_message_open_container(raw, 'e', "sv"), "PropertiesChanged");
      testing::checkBus(sd_bus_message_append(raw, "s", name.c_str()), "PropertiesChanged");
      testing::checkBus(appendValue(raw, value), "PropertiesChanged");
      testing::checkBus(sd_bus_message_close_container(raw), "PropertiesChanged");
    }
    testing::checkBus(sd_bus_message_close_container(raw), "PropertiesChanged");
    testing::checkBus(sd_bus_message_open_container(raw, 'a', "s"), "PropertiesChanged");
    for (const std::string& name : invalidated) {
      testing::checkBus(sd_bus_message_append(raw, "s", name.c_str()), "PropertiesChanged");
    }
    testing::checkBus(sd_bus_message_close_container(raw), "PropertiesChanged");
    testing::checkBus(sd_bus_send(bus_.get(), raw, nullptr), "PropertiesChanged");
  }

 private:
  static int appendValue(sd_bus_message* m, const Answer& answer) {
    if (answer.kind == Answer::number) return sd_bus_message_append(m, "v", "i", 7);
    return sd_bus_message_append(m, "v", "s", answer.value.c_str());
  }

  static int onCall(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<FakePlayer*>(userdata);
    if (sd_bus_message_is_method_call(m, kProperties, "Get") <= 0) return 0;
    const char* interface = nullptr;
    const char* property = nullptr;
    if (sd_bus_message_read(m, "ss", &interface, &property) < 0) return -EINVAL;
    const std::string key = std::string(interface) + "." + property;
    ++self->reads_[key];
    const auto found = self->answers_.find(key);
    if (found == self->answers_.end() || found->second.kind == Answer::error) {
      return sd_bus_error_set(error, "org.freedesktop.DBus.Error.UnknownProperty", "no such thing");
    }
    sd_bus_message* raw = nullptr;
    if (const int r = sd_bus_message_new_method_return(m, &raw); r < 0) return r;
    const sd::Message reply(raw);
    if (const int r = appendValue(raw, found->second); r < 0) return r;
    return sd_bus_send(nullptr, raw, nullptr);
  }

  sd::Bus bus_;
  sd::Slot object_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> reads_;
};

const std::string kStatus = std::string(kPlayer) + ".PlaybackStatus";
const std::string kIdentity = std::string(kRoot) + ".Identity";

// A name that no menu could show: very long, with line breaks, control characters and a mark
// that turns the text around.
std::string hostileName() {
  std::string name = "Loud\n\t\x01Player\xE2\x80\xAE";
  for (int i = 0; i < 100000; ++i) name += "\xC3\xA9t\xC3\xA9";
  return name;
}

struct NameCase {
  const char* what;
  std::string busName;
  Answer identity;
  std::string shown;
};

TEST_F(APlaybackWatch, NamesEachPlayerAsItCallsItselfWithinBoundsElseByItsBusName) {
  const std::string hostile = hostileName();
  const std::vector<NameCase> cases = {
      {"its own name", "org.mpris.MediaPlayer2.fake", {Answer::text, "Fake Player"}, "Fake Player"},
      {"a hostile name",
       "org.mpris.MediaPlayer2.fake",
       {Answer::text, hostile},
       displayText(hostile)},
      {"an empty name", "org.mpris.MediaPlayer2.fake", {Answer::text, " \n"}, "fake"},
      {"a number for a name", "org.mpris.MediaPlayer2.fake", {Answer::number, ""}, "fake"},
      {"no name", "org.mpris.MediaPlayer2.fake", {Answer::error, ""}, "fake"},
      {"no name, one instance of several",
       "org.mpris.MediaPlayer2.fake.instance42",
       {Answer::error, ""},
       "fake"},
  };
  start();
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    seen_.clear();
    {
      FakePlayer player(buses_->sessionBusAddress(), loop_.get(), {c.busName},
                        {{kStatus, {Answer::text, "Playing"}}, {kIdentity, c.identity}});
      ASSERT_TRUE(says({c.shown}, 10s));
      EXPECT_LE(watch_->playing().front().size(), 200U);
      // Its name is known by the time it is known to play.
      EXPECT_EQ(seen_, (std::vector<Names>{{c.shown}}));
    }
    ASSERT_TRUE(says({}, 10s)) << "the player's going was not seen";
  }
}

TEST_F(APlaybackWatch, FollowsAPlayerThatAnnouncesOnlyWhatChangedAndRereadsIt) {
  start();
  FakePlayer player(buses_->sessionBusAddress(), loop_.get(), {"org.mpris.MediaPlayer2.fake"},
                    {{kStatus, {Answer::text, "Paused"}}, {kIdentity, {Answer::text, "Fake"}}});
  // Asked, the watch follows what the player announces.
  ASSERT_TRUE(runUntil([&] { return player.reads(kStatus) == 1; }));
  player.answer(kStatus, {Answer::text, "Playing"});
  player.announce(kPlayer, {{"PlaybackStatus", {Answer::text, "Playing"}}});
  ASSERT_TRUE(says({"Fake"}, 10s)) << "a status given in PropertiesChanged";

  player.answer(kIdentity, {Answer::text, "Renamed"});
  player.announce(kRoot, {}, {"Identity"});
  ASSERT_TRUE(says({"Renamed"}, 10s)) << "an Identity only said to have changed";
  player.announce(kRoot, {{"Identity", {Answer::text, "Given"}}});
  ASSERT_TRUE(says({"Given"}, 10s)) << "an Identity given in PropertiesChanged";

  player.answer(kStatus, {Answer::text, "Stopped"});
  player.announce(kPlayer, {}, {"PlaybackStatus"});
  ASSERT_TRUE(says({}, 10s)) << "a status only said to have changed";
  player.answer(kStatus, {Answer::text, "Playing"});
  player.announce(kPlayer, {}, {"PlaybackStatus"});
  ASSERT_TRUE(says({"Given"}, 10s));
}

struct TurnCase {
  const char* what;
  std::function<void(FakePlayer&)> turn;
};

TEST_F(APlaybackWatch, TakesAStatusItCannotReadForNotPlaying) {
  const std::vector<TurnCase> cases = {
      {"a number given",
       [](FakePlayer& p) {
         p.announce(kPlayer, {{"PlaybackStatus", {Answer::number, ""}}});
       }},
      {"a number read",
       [](FakePlayer& p) {
         p.answer(kStatus, {Answer::number, ""});
         p.announce(kPlayer, {}, {"PlaybackStatus"});
       }},
      {"an error read",
       [](FakePlayer& p) {
         p.answer(kStatus, {Answer::error, ""});
         p.announce(kPlayer, {}, {"PlaybackStatus"});
       }},
      {"a word of its own",
       [](FakePlayer& p) {
         p.announce(kPlayer, {{"PlaybackStatus", {Answer::text, "playing"}}});
       }},
  };
  start();
  for (const TurnCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlayer player(buses_->sessionBusAddress(), loop_.get(), {"org.mpris.MediaPlayer2.fake"},
                      {{kStatus, {Answer::text, "Playing"}}, {kIdentity, {Answer::text, "Fake"}}});
    ASSERT_TRUE(says({"Fake"}, 10s));
    c.turn(player);
    EXPECT_TRUE(says({}, 10s));
  }
}

TEST_F(APlaybackWatch, FollowsNoMoreThanItsBoundOfPlayersAndNothingOnceStopped) {
  std::vector<std::string> names;
  names.reserve(70);
  for (int i = 0; i < 70; ++i)
    names.push_back("org.mpris.MediaPlayer2.p" + std::to_string(100 + i));
  FakePlayer players(buses_->sessionBusAddress(), loop_.get(), names,
                     {{kStatus, {Answer::text, "Playing"}}, {kIdentity, {Answer::error, ""}}});
  start();
  ASSERT_TRUE(testing::runLoopUntil(
      loop_.get(), [&] { return watch_->playing().size() == MprisPlayback::kMaxPlayers; }, 10s));

  watch_->stop();
  EXPECT_TRUE(watch_->playing().empty());
  // Started again, it finds them again.
  start();
  EXPECT_TRUE(testing::runLoopUntil(
      loop_.get(), [&] { return watch_->playing().size() == MprisPlayback::kMaxPlayers; }, 10s));
}

}  // namespace
}  // namespace tarnwick
