// SPDX-License-Identifier: GPL-3.0-or-later

// Following logind: what the program hears of other processes' locks, and how its tray item and
// open menu follow them, against the real systemd-logind.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/bus/sd_bus.hpp"
#include "platform/bus/system_bus.hpp"
#include "platform/bus/unique_fd.hpp"
#include "platform/locks/logind.hpp"
#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/session_bus_test.hpp"
#include "platform/tests/support/tray_host.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::HeldInhibitor;
using testing::PrivateBuses;
using testing::Subprocess;
using testing::TrayHost;

void check(int r, const char* what) {
  if (r < 0) throw std::runtime_error(std::string(what) + ": " + strerror(-r));
}

// A block lock of this test process, held until the descriptor closes.
UniqueFd inhibit(sd_bus* bus, const std::string& what, const std::string& who) {
  sd::BusError error;
  sd_bus_message* raw = nullptr;
  check(sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "Inhibit", &error, &raw, "ssss",
                           what.c_str(), who.c_str(), "testing", "block"),
        "Inhibit");
  const sd::Message reply(raw);
  int fd = -1;
  check(sd_bus_message_read_basic(raw, 'h', &fd), "read fd");
  return UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

class LogindChanges : public testing::OnPrivateBuses {
 protected:
  void SetUp() override {
    OnPrivateBuses::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bus_.emplace(loop_.get());
    changes_.emplace(*bus_);
    changes_->subscribe([this] { ++heard_; });
    // The subscription is in place once a call made after it has come back.
    ASSERT_TRUE(roundTrip());
  }

  // A call from `from` (by default the program's own connection) to the program's connection,
  // answered: every message `from` sent before it has been handled.
  bool roundTrip(sd_bus* from = nullptr) {
    sd_bus* own = *bus_->get();
    if (from == nullptr) from = own;
    bool answered = false;
    sd_bus_slot* slot = nullptr;
    const char* name = nullptr;
    check(sd_bus_get_unique_name(own, &name), "unique name");
    check(sd_bus_call_method_async(
              from, &slot, name, "/", "org.freedesktop.DBus.Peer", "Ping",
              [](sd_bus_message*, void* flag, sd_bus_error*) {
                *static_cast<bool*>(flag) = true;
                return 0;
              },
              &answered, ""),
          "Ping");
    const sd::Slot pending(slot);
    if (from != own) check(sd_bus_attach_event(from, loop_.get(), 0), "attach");
    const bool ok = runUntil([&] { return answered; });
    if (from != own) sd_bus_detach_event(from);
    return ok;
  }

  std::optional<SystemBus> bus_;
  std::optional<LogindAssertionChanges> changes_;
  int heard_ = 0;
};

TEST_F(LogindChanges, HearsEveryLockThatComesAndGoes) {
  HeldInhibitor lock("idle", "Player", "playing", "block");
  ASSERT_TRUE(runUntil([&] { return heard_ >= 1; }));
  const int before = heard_;
  lock.release();
  EXPECT_TRUE(runUntil([&] { return heard_ > before; }));
}

TEST_F(LogindChanges, IgnoresWhatOthersSayInLogindsName) {
  auto impostor = testing::connectBus(buses_->systemBusAddress());
  const char* own = nullptr;
  ASSERT_GE(sd_bus_get_unique_name(*bus_->get(), &own), 0);
  for (const char* destination : {static_cast<const char*>(nullptr), own}) {
    sd_bus_message* raw = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(impostor.get(), &raw, "/org/freedesktop/login1",
                                        "org.freedesktop.DBus.Properties", "PropertiesChanged"),
              0);
    const sd::Message signal(raw);
    ASSERT_GE(sd_bus_message_append(raw, "sa{sv}as", "org.freedesktop.login1.Manager", 1,
                                    "BlockInhibited", "s", "idle", 0),
              0);
    if (destination != nullptr) {
      ASSERT_GE(sd_bus_message_set_destination(raw, destination), 0);
    }
    ASSERT_GE(sd_bus_send(impostor.get(), raw, nullptr), 0);
  }
  ASSERT_TRUE(roundTrip(impostor.get()));
  EXPECT_EQ(heard_, 0);
}

TEST_F(LogindChanges, HearsLogindRestartAndFollowsTheNewOne) {
  buses_->restartLogind();
  ASSERT_TRUE(runUntil([&] { return heard_ >= 1; }));
  const int before = heard_;
  HeldInhibitor lock("sleep", "Backup", "copying", "block");
  EXPECT_TRUE(runUntil([&] { return heard_ > before; }));
}

// What logind's manager says has changed, each PropertiesChanged as the names it gives (changed
// and invalidated alike), heard on a connection of the test's own, served by `loop`.
class LogindAnnouncements {
 public:
  LogindAnnouncements(const std::string& address, sd_event* loop)
      : bus_(testing::connectBus(address)) {
    sd_bus_slot* slot = nullptr;
    // Added before the constructor returns: logind's next announcement is heard.
    check(
        sd_bus_match_signal(bus_.get(), &slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.DBus.Properties", "PropertiesChanged", &heard, this),
        "match");
    match_.reset(slot);
    check(sd_bus_attach_event(bus_.get(), loop, 0), "attach");
  }
  ~LogindAnnouncements() { sd_bus_detach_event(bus_.get()); }
  LogindAnnouncements(const LogindAnnouncements&) = delete;
  LogindAnnouncements& operator=(const LogindAnnouncements&) = delete;

  const std::vector<std::vector<std::string>>& names() const { return names_; }

 private:
  // Never throws: it is called from inside sd-bus. A message it cannot read is kept as no names.
  static int heard(sd_bus_message* m, void* self, sd_bus_error*) {
    std::vector<std::string> names;
    const char* text = nullptr;
    if (sd_bus_message_read_basic(m, 's', &text) >= 0 &&
        sd_bus_message_enter_container(m, 'a', "{sv}") >= 0) {
      while (sd_bus_message_enter_container(m, 'e', "sv") > 0 &&
             sd_bus_message_read_basic(m, 's', &text) > 0) {
        names.emplace_back(text);
        if (sd_bus_message_skip(m, "v") < 0 || sd_bus_message_exit_container(m) < 0) break;
      }
      if (sd_bus_message_exit_container(m) >= 0 &&
          sd_bus_message_enter_container(m, 'a', "s") >= 0) {
        while (sd_bus_message_read_basic(m, 's', &text) > 0) names.emplace_back(text);
      }
    }
    static_cast<LogindAnnouncements*>(self)->names_.push_back(std::move(names));
    return 0;
  }

  sd::Bus bus_;
  sd::Slot match_;
  std::vector<std::vector<std::string>> names_;
};

// The version of the systemd-logind the buses run, from its --version.
int logindVersion() {
  Subprocess logind({"/lib/systemd/systemd-logind", "--version"});
  if (logind.waitExit(5s) != 0) throw std::runtime_error("systemd-logind --version failed");
  return std::stoi(logind.stdoutText().substr(logind.stdoutText().find(' ') + 1));
}

// Weak locks came with systemd 257. It announces one coming or going as a change of
// BlockInhibited, whose value stays the same, and never of BlockWeakInhibited, though it
// introspects that one as announced: the program hears both.
TEST_F(LogindChanges, HearsAWeakLockComeAndGo) {
  using ::testing::Contains;
  using ::testing::Not;
  LogindAnnouncements announced(buses_->systemBusAddress(), loop_.get());
  std::optional<HeldInhibitor> lock;
  try {
    lock.emplace("sleep", "Backup", "copying", "block-weak");
  } catch (const std::runtime_error& refused) {
    // An older logind knows no such mode: no weak lock can come, so there is nothing to hear.
    EXPECT_LT(logindVersion(), 257) << refused.what();
    // logind 252's refusal, as systemd-inhibit passes it on: "Invalid mode ... block-weak".
    EXPECT_THAT(refused.what(), ::testing::AllOf(::testing::HasSubstr("Invalid mode"),
                                                 ::testing::HasSubstr("block-weak")));
    EXPECT_EQ(heard_, 0);
    return;
  }
  EXPECT_GE(logindVersion(), 257);
  ASSERT_TRUE(runUntil([&] { return heard_ >= 1 && !announced.names().empty(); }));
  const int before = heard_;
  const std::size_t cameWith = announced.names().size();
  lock->release();
  EXPECT_TRUE(runUntil([&] { return heard_ > before && announced.names().size() > cameWith; }));
  for (const auto& names : announced.names()) {
    EXPECT_THAT(names, Contains("BlockInhibited"));
    EXPECT_THAT(names, Not(Contains("BlockWeakInhibited")));
  }
}

// The program in the project's tray host.
class TheTrayFollowingLogind : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = PrivateBuses::unavailableReason()) GTEST_SKIP() << *reason;
    buses_.emplace();
    host_.emplace(buses_->sessionBusAddress());
    tarnwick_ = std::make_unique<Subprocess>(
        std::vector<std::string>{TARNWICK_BINARY},
        Subprocess::Env{{"XDG_CONFIG_HOME", buses_->directory() + "/config"}, {"LANG", "C.UTF-8"}});
    ASSERT_TRUE(host_->waitForItem()) << tarnwick_->stderrText();
  }

  // The labels of the open menu, top level, joined by '|'.
  std::string labels() {
    std::string text;
    for (const auto& node : host_->layout().children) {
      const std::string type = node.property("type");
      text += (type == "separator" ? std::string("---") : node.property("label")) + "|";
    }
    return text;
  }

  std::optional<PrivateBuses> buses_;
  std::optional<TrayHost> host_;
  std::unique_ptr<Subprocess> tarnwick_;
};

TEST_F(TheTrayFollowingLogind, ShowsAnotherProcesssLockInTheGlyphAndTheOpenMenu) {
  host_->aboutToShow();
  const std::string closed = labels();
  const int icons = host_->signalCount("NewIcon");
  const int layouts = host_->signalCount("LayoutUpdated");

  std::optional<HeldInhibitor> lock(std::in_place, "idle", "Player", "playing", "block");
  ASSERT_TRUE(host_->waitForSignals("NewIcon", icons + 1));
  EXPECT_EQ(host_->itemProperty("IconName"), "pills");
  ASSERT_TRUE(host_->waitForSignals("LayoutUpdated", layouts + 1));
  EXPECT_EQ(labels(),
            "Prevent Sleep|---|Other Apps Preventing Display Sleep|Player|---|Start at Login|"
            "Mode|---|Check for Updates…|Quit Tarnwick|");

  lock.reset();
  ASSERT_TRUE(host_->waitForSignals("NewIcon", icons + 2));
  EXPECT_EQ(host_->itemProperty("IconName"), "pill");
  ASSERT_TRUE(host_->waitForSignals("LayoutUpdated", layouts + 2));
  EXPECT_EQ(labels(), closed);
}

// Counts the calls of one member that anyone makes on a bus, as a monitor of it.
class CallCounter {
 public:
  CallCounter(const std::string& address, const char* interface, const char* member) {
    sd_bus* raw = nullptr;
    EXPECT_GE(sd_bus_new(&raw), 0);
    bus_.reset(raw);
    EXPECT_GE(sd_bus_set_address(raw, address.c_str()), 0);
    EXPECT_GE(sd_bus_set_bus_client(raw, 1), 0);
    EXPECT_GE(sd_bus_set_monitor(raw, 1), 0);
    EXPECT_GE(sd_bus_start(raw), 0);
    const std::string rule =
        std::string("type='method_call',interface='") + interface + "',member='" + member + "'";
    sd::BusError error;
    sd_bus_message* reply = nullptr;
    EXPECT_GE(sd_bus_call_method(raw, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus.Monitoring", "BecomeMonitor", &error, &reply,
                                 "asu", 1, rule.c_str(), 0U),
              0)
        << (error.message != nullptr ? error.message : "");
    sd_bus_message_unref(reply);
  }

  // The calls made so far by others than `marker`, which makes one such call now: once the
  // monitor has seen that one, it has seen every call the bus handled before it.
  int countBefore(sd_bus* marker, const char* destination, const char* path, const char* interface,
                  const char* member) {
    const char* name = nullptr;
    EXPECT_GE(sd_bus_get_unique_name(marker, &name), 0);
    const std::string own = name != nullptr ? name : "";
    sd_bus_message* reply = nullptr;
    EXPECT_GE(sd_bus_call_method(marker, destination, path, interface, member, nullptr, &reply, ""),
              0);
    sd_bus_message_unref(reply);
    // A monitor's messages come out of sd_bus_process() rather than to handlers.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::find(senders_.begin(), senders_.end(), own) == senders_.end() &&
           std::chrono::steady_clock::now() < end) {
      sd_bus_message* raw = nullptr;
      const int r = sd_bus_process(bus_.get(), &raw);
      const sd::Message m(raw);
      if (r < 0) break;
      if (m) record(m.get());
      if (r == 0) (void)sd_bus_wait(bus_.get(), 50'000);
    }
    EXPECT_NE(std::find(senders_.begin(), senders_.end(), own), senders_.end());
    std::erase(senders_, own);
    return static_cast<int>(senders_.size());
  }

 private:
  void record(sd_bus_message* m) {
    std::uint8_t type = 0;
    const char* sender = sd_bus_message_get_sender(m);
    if (sd_bus_message_get_type(m, &type) >= 0 && type == SD_BUS_MESSAGE_METHOD_CALL) {
      senders_.emplace_back(sender != nullptr ? sender : "");
    }
  }

  sd::Bus bus_;
  std::vector<std::string> senders_;
};

// One refresh, with the menu open, reads logind once: the glyph and the menu come from it.
TEST_F(TheTrayFollowingLogind, ReadsLogindOnceForEachRefresh) {
  CallCounter lists(buses_->systemBusAddress(), "org.freedesktop.login1.Manager", "ListInhibitors");
  auto marker = testing::connectBus(buses_->systemBusAddress());
  const auto count = [&] {
    return lists.countBefore(marker.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", "ListInhibitors");
  };
  host_->aboutToShow();
  (void)host_->layout();
  // Settled: a lock that came and went, each shown in the open menu. The opening's own reading
  // is over by the time the second shows.
  int layouts = host_->signalCount("LayoutUpdated");
  std::optional<HeldInhibitor> first(std::in_place, "idle", "First", "playing", "block");
  ASSERT_TRUE(host_->waitForSignals("LayoutUpdated", ++layouts));
  first.reset();
  ASSERT_TRUE(host_->waitForSignals("LayoutUpdated", ++layouts));
  ASSERT_EQ(labels().find("First|"), std::string::npos) << labels();
  const int before = count();

  HeldInhibitor lock("idle", "Player", "playing", "block");
  ASSERT_TRUE(host_->waitForSignals("LayoutUpdated", ++layouts));
  EXPECT_NE(labels().find("Player|"), std::string::npos) << labels();
  EXPECT_EQ(host_->itemProperty("IconName"), "pills");
  EXPECT_EQ(count() - before, 1);
}

// A logind that comes back without its state (after a crash, or with /run/systemd emptied) no
// longer knows the program's lock: the program takes it again, once.
TEST_F(TheTrayFollowingLogind, TakesItsLockAgainFromALogindThatLostIt) {
  const auto oneOfOurs = [](const std::vector<testing::Inhibitor>& list) {
    return std::count_if(list.begin(), list.end(), [](const testing::Inhibitor& i) {
             return i.who == "Tarnwick" && i.what == "sleep" &&
                    i.mode == testing::programsLockMode("sleep");
           }) == 1;
  };
  host_->activate();
  ASSERT_TRUE(buses_->waitForInhibitors(oneOfOurs));
  buses_->restartLogind();
  ASSERT_TRUE(buses_->waitForInhibitors(oneOfOurs)) << tarnwick_->stderrText();
  EXPECT_EQ(buses_->listInhibitors().size(), 1U);
  EXPECT_EQ(host_->itemProperty("IconName"), "pill.fill");
}

TEST_F(TheTrayFollowingLogind, RefreshesOnceForABurstOfLocks) {
  host_->aboutToShow();
  (void)host_->layout();
  const int icons = host_->signalCount("NewIcon");
  const int layouts = host_->signalCount("LayoutUpdated");
  auto bus = testing::connectBus(buses_->systemBusAddress());

  std::vector<UniqueFd> locks;
  locks.reserve(50);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i)
    locks.push_back(inhibit(bus.get(), "idle", "Burst " + std::to_string(i)));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_LT(took, 400ms) << "the burst must end before the refresh is due";

  ASSERT_TRUE(host_->waitForSignals("LayoutUpdated", layouts + 1));
  const std::uint32_t burst = host_->lastRevision();
  const std::string shown = labels();
  EXPECT_NE(shown.find("Burst 0|"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Burst 49|"), std::string::npos);

  // The next change comes as the next revision: nothing was announced in between.
  const UniqueFd marker = inhibit(bus.get(), "sleep", "Marker");
  ASSERT_TRUE(host_->waitForSignals("LayoutUpdated", layouts + 2));
  EXPECT_EQ(host_->lastRevision(), burst + 1);
  EXPECT_EQ(host_->signalCount("NewIcon"), icons + 1);
}

}  // namespace
}  // namespace tarnwick
