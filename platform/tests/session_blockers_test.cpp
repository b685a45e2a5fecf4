// SPDX-License-Identifier: GPL-3.0-or-later

// Reading the desktop's own inhibitor lists from services the test plays on a private session
// bus: long lists, malformed answers, answers that never come, and services that restart.

#include "platform/locks/session_blockers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <systemd/sd-event.h>

#include <functional>
#include <map>
#include <string_view>

#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/private_session_bus.hpp"
#include "platform/tests/support/session_bus_test.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// GNOME's session manager or Xfce's power manager as the test plays it: GetInhibitors answers
// with `answer` (which appends the reply's body; nothing is sent while `hold` is set), and
// GNOME's Inhibitor objects answer for any path below the manager.
class FakeList {
 public:
  FakeList(const std::string& address, sd_event* loop, bool gnome)
      : bus_(testing::connectBus(address)), gnome_(gnome) {
    const char* path =
        gnome ? "/org/gnome/SessionManager" : "/org/freedesktop/PowerManagement/Inhibit";
    const char* interface =
        gnome ? "org.gnome.SessionManager" : "org.freedesktop.PowerManagement.Inhibit";
    path_ = path;
    interface_ = interface;
    // A filter rather than an object, so that any answer can be sent, malformed ones included.
    sd_bus_slot* slot = nullptr;
    EXPECT_GE(sd_bus_add_filter(bus_.get(), &slot, &FakeList::onMessage, this), 0);
    list_.reset(slot);
    for (int i = 1; gnome && i <= 1000; ++i) {
      const std::string inhibitor = "/org/gnome/SessionManager/Inhibitor" + std::to_string(i);
      slot = nullptr;
      EXPECT_GE(sd_bus_add_object_vtable(bus_.get(), &slot, inhibitor.c_str(),
                                         "org.gnome.SessionManager.Inhibitor", kInhibitor, this),
                0);
      inhibitors_.emplace_back(slot);
    }
    EXPECT_GE(sd_bus_attach_event(bus_.get(), loop, 0), 0);
    EXPECT_GE(
        sd_bus_request_name(
            bus_.get(), gnome ? SessionBlockers::kGnomeSession : SessionBlockers::kXfcePower, 0),
        0);
  }
  ~FakeList() { sd_bus_detach_event(bus_.get()); }

  std::function<int(sd_bus_message*)> answer;
  bool hold = false;
  bool unknownMethod = false;  // answers as a service without the method
  int calls = 0;               // GetInhibitors
  // Tells listeners that the list changed, as GNOME does.
  void announce() {
    (void)sd_bus_emit_signal(bus_.get(), "/org/gnome/SessionManager", "org.gnome.SessionManager",
                             "InhibitorAdded", "o", "/org/gnome/SessionManager/Inhibitor1");
  }

 private:
  static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeList*>(userdata);
    if (sd_bus_message_is_method_call(m, self->interface_.c_str(), "GetInhibitors") <= 0 ||
        self->path_ != sd_bus_message_get_path(m)) {
      return 0;
    }
    ++self->calls;
    if (self->unknownMethod) {
      return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownMethod",
                                        "no GetInhibitors here");
    }
    if (self->hold) return 1;
    sd_bus_message* raw = nullptr;
    if (int r = sd_bus_message_new_method_return(m, &raw); r < 0) return r;
    const sd::Message reply(raw);
    if (self->answer) {
      if (int r = self->answer(raw); r < 0) return r;
    }
    return sd_bus_send(nullptr, raw, nullptr);
  }
  static int onField(sd_bus_message* m, void*, sd_bus_error*) {
    const std::string member = sd_bus_message_get_member(m);
    const std::string path = sd_bus_message_get_path(m);
    if (member == "GetFlags") return sd_bus_reply_method_return(m, "u", std::uint32_t{8});
    if (member == "GetReason") return sd_bus_reply_method_return(m, "s", "because");
    return sd_bus_reply_method_return(m, "s", ("app." + path.substr(path.rfind('/') + 1)).c_str());
  }

  static constexpr sd_bus_vtable kInhibitor[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetAppId", "", "s", &FakeList::onField, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetReason", "", "s", &FakeList::onField, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetFlags", "", "u", &FakeList::onField, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  sd::Bus bus_;
  bool gnome_;
  std::string path_;
  std::string interface_;
  sd::Slot list_;
  std::vector<sd::Slot> inhibitors_;
};

// Appends "ao" with `count` inhibitor paths.
std::function<int(sd_bus_message*)> gnomePaths(int count) {
  return [count](sd_bus_message* m) {
    int r = sd_bus_message_open_container(m, 'a', "o");
    for (int i = 1; r >= 0 && i <= count; ++i) {
      const std::string path = "/org/gnome/SessionManager/Inhibitor" + std::to_string(i);
      r = sd_bus_message_append_basic(m, 'o', path.c_str());
    }
    return r < 0 ? r : sd_bus_message_close_container(m);
  };
}

std::function<int(sd_bus_message*)> xfceNames(const std::vector<std::string>& names) {
  return [names](sd_bus_message* m) {
    int r = sd_bus_message_open_container(m, 'a', "s");
    for (const auto& name : names) {
      if (r >= 0) r = sd_bus_message_append_basic(m, 's', name.c_str());
    }
    return r < 0 ? r : sd_bus_message_close_container(m);
  };
}

// KDE's PowerDevil of Plasma 5 as the test plays it: no ActiveInhibitions, but ListInhibitions
// answering a(ss) (application, reason) and HasInhibition, and InhibitionsChanged sent as a(ss)
// added and as removed. It counts the calls it gets by member.
class FakePlasma5 {
 public:
  FakePlasma5(const std::string& address, sd_event* loop) : bus_(testing::connectBus(address)) {
    sd_bus_slot* slot = nullptr;
    EXPECT_GE(sd_bus_add_filter(bus_.get(), &slot, &FakePlasma5::onMessage, this), 0);
    filter_.reset(slot);
    EXPECT_GE(sd_bus_attach_event(bus_.get(), loop, 0), 0);
    EXPECT_GE(sd_bus_request_name(bus_.get(), SessionBlockers::kPowerDevil, 0), 0);
  }
  ~FakePlasma5() { sd_bus_detach_event(bus_.get()); }

  std::vector<std::pair<std::string, std::string>> list;
  std::uint32_t policies = 0;  // what HasInhibition says yes to
  bool dictionary = false;     // ListInhibitions answers a{ss}, as PowerDevil introspects it
  std::map<std::string, int> calls;

  void announce() {
    sd_bus_message* raw = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(bus_.get(), &raw, kPath, kInterface, "InhibitionsChanged"),
              0);
    const sd::Message signal(raw);
    ASSERT_GE(sd_bus_message_append(raw, "a(ss)as", 0, 0), 0);
    ASSERT_GE(sd_bus_send(bus_.get(), raw, nullptr), 0);
  }

 private:
  static constexpr const char* kPath = "/org/kde/Solid/PowerManagement/PolicyAgent";
  static constexpr const char* kInterface = "org.kde.Solid.PowerManagement.PolicyAgent";

  static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakePlasma5*>(userdata);
    if (sd_bus_message_is_method_call(m, nullptr, nullptr) <= 0) return 0;
    const std::string member = sd_bus_message_get_member(m);
    // The inhibitions it is asked for are counted, and not answered.
    if (member == "AddInhibition" || member == "Inhibit") {
      ++self->calls[member];
      return 1;
    }
    if (std::string_view(sd_bus_message_get_path(m)) != kPath) return 0;
    ++self->calls[member];
    if (member == "Get") {
      return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownProperty",
                                        "no such property");
    }
    if (member == "HasInhibition") {
      std::uint32_t policies = 0;
      if (int r = sd_bus_message_read_basic(m, 'u', &policies); r < 0) return r;
      return sd_bus_reply_method_return(m, "b", (self->policies & policies) == policies);
    }
    if (member != "ListInhibitions") return 0;
    sd_bus_message* raw = nullptr;
    if (int r = sd_bus_message_new_method_return(m, &raw); r < 0) return r;
    const sd::Message reply(raw);
    const char* entry = self->dictionary ? "{ss}" : "(ss)";
    int r = sd_bus_message_open_container(raw, 'a', entry);
    for (const auto& [who, why] : self->list) {
      if (r >= 0) r = sd_bus_message_append(raw, entry, who.c_str(), why.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(raw);
    return r < 0 ? r : sd_bus_send(nullptr, raw, nullptr);
  }

  sd::Bus bus_;
  sd::Slot filter_;
};

class ASessionBlockerList : public testing::OnPrivateSessionBus {
 protected:
  void TearDown() override {
    blockers_.reset();
    fakes_.clear();
    OnPrivateSessionBus::TearDown();
  }

  FakeList& serve(bool gnome, std::function<int(sd_bus_message*)> answer) {
    auto& fake = *fakes_.emplace_back(
        std::make_unique<FakeList>(buses_->sessionBusAddress(), loop_.get(), gnome));
    fake.answer = std::move(answer);
    return fake;
  }
  SessionBlockers& blockers() {
    if (!blockers_) {
      blockers_.emplace(bus_.get(), 300ms);
      blockers_->subscribe([this] { ++changes_; });
    }
    return *blockers_;
  }
  std::vector<std::string> names() {
    std::vector<std::string> list;
    for (const auto& blocker : blockers().blockers()) list.push_back(blocker.name);
    return list;
  }

  std::vector<std::unique_ptr<FakeList>> fakes_;
  std::optional<SessionBlockers> blockers_;
  int changes_ = 0;
};

TEST_F(ASessionBlockerList, ReadsGnomesListUpToItsLimit) {
  serve(true, gnomePaths(1000));
  blockers();
  ASSERT_TRUE(runUntil([&] { return changes_ > 0; }));
  const auto list = blockers().blockers();
  ASSERT_EQ(list.size(), SessionBlockers::kMaxBlockers);
  EXPECT_EQ(list[0].name, "app.Inhibitor1");
  EXPECT_EQ(list[0].reason, "because");
  EXPECT_TRUE(list[0].display);
  EXPECT_FALSE(list[0].system);
  EXPECT_TRUE(blockers().gnomePresent());
}

TEST_F(ASessionBlockerList, ReadsNothingFromMalformedAnswers) {
  auto& gnome = serve(true, gnomePaths(2));
  auto& xfce = serve(false, xfceNames({"Video Player"}));
  blockers().readUnannounced();
  ASSERT_TRUE(runUntil([&] { return names().size() == 3; }));
  // Text where paths belong, and a number where names belong.
  gnome.answer = [](sd_bus_message* m) { return sd_bus_message_append(m, "as", 1, "/x"); };
  xfce.answer = [](sd_bus_message* m) { return sd_bus_message_append(m, "u", 7U); };
  gnome.announce();
  blockers().readUnannounced();
  EXPECT_TRUE(runUntil([&] { return names().empty(); }));
}

TEST_F(ASessionBlockerList, GivesUpOnAnAnswerThatDoesNotComeAndReadsAgainLater) {
  auto& xfce = serve(false, xfceNames({"Video Player", "Tarnwick"}));
  blockers().readUnannounced();
  // Its own inhibition is not another program's.
  ASSERT_TRUE(runUntil([&] { return names() == std::vector<std::string>{"Video Player"}; }));
  xfce.hold = true;
  blockers().readUnannounced();
  ASSERT_TRUE(runUntil([&] { return names().empty(); })) << "the unanswered read ended";
  xfce.hold = false;
  blockers().readUnannounced();
  EXPECT_TRUE(runUntil([&] { return names().size() == 1; }));
}

TEST_F(ASessionBlockerList, FollowsAServiceThatRestarts) {
  serve(true, gnomePaths(2));
  ASSERT_TRUE(runUntil([&] { return names().size() == 2; }));
  fakes_.clear();
  ASSERT_TRUE(runUntil([&] { return names().empty(); }));
  EXPECT_FALSE(blockers().gnomePresent());
  auto& again = serve(true, gnomePaths(3));
  ASSERT_TRUE(runUntil([&] { return names().size() == 3; }));
  again.answer = gnomePaths(1);
  again.announce();
  EXPECT_TRUE(runUntil([&] { return names().size() == 1; }));
}

TEST_F(ASessionBlockerList, ReadsPlasma5sListAndFollowsItsAnnouncements) {
  FakePlasma5 plasma(buses_->sessionBusAddress(), loop_.get());
  plasma.list = {{"Video Player", "playing"}, {"Tarnwick", "Tarnwick: Prevent Idle Sleep"}};
  plasma.policies = 1 | 4;
  blockers();
  ASSERT_TRUE(runUntil([&] { return names() == std::vector<std::string>{"Video Player"}; }));
  auto list = blockers().blockers();
  EXPECT_EQ(list[0].reason, "playing");
  EXPECT_TRUE(list[0].display);
  EXPECT_TRUE(list[0].system);

  // Nothing keeps the screen on any more: what is listed holds off suspend alone.
  plasma.list = {{"Backup", "copying"}};
  plasma.policies = 1;
  plasma.announce();
  ASSERT_TRUE(runUntil([&] { return names() == std::vector<std::string>{"Backup"}; }));
  list = blockers().blockers();
  EXPECT_FALSE(list[0].display);
  EXPECT_TRUE(list[0].system);
  // Plasma 5 tells no kinds: one that came as the screen became kept keeps it, one that came
  // while it was kept already is not taken for one that does.
  plasma.list = {{"Backup", "copying"}, {"Film Player", "playing"}};
  plasma.policies = 1 | 4;
  plasma.announce();
  ASSERT_TRUE(runUntil([&] { return names().size() == 2; }));
  plasma.list.emplace_back("Download", "fetching");
  plasma.announce();
  ASSERT_TRUE(runUntil([&] { return names().size() == 3; }));
  std::vector<std::string> kept;
  for (const auto& blocker : blockers().blockers()) {
    if (blocker.display) kept.push_back(blocker.name);
  }
  EXPECT_EQ(kept, std::vector<std::string>{"Film Player"});

  // Nor one that came together with this program's own lock in display mode.
  plasma.list = {{"Mail", "syncing"}};
  plasma.policies = 1;
  plasma.announce();
  ASSERT_TRUE(runUntil([&] { return names() == std::vector<std::string>{"Mail"}; }));
  plasma.list = {
      {"Mail", "syncing"}, {"Tarnwick", "Tarnwick: Prevent Display Sleep"}, {"Archive", "packing"}};
  plasma.policies = 1 | 4;
  plasma.announce();
  ASSERT_TRUE(runUntil([&] { return names().size() == 2; }));
  for (const auto& blocker : blockers().blockers()) EXPECT_FALSE(blocker.display) << blocker.name;

  // The property Plasma 5 does not have was asked for once.
  EXPECT_EQ(plasma.calls["Get"], 1);
  EXPECT_EQ(plasma.calls["ListInhibitions"], 6);
}

// The list in the shape PowerDevil introspects it, a{ss}, is read as well.
TEST_F(ASessionBlockerList, ReadsPlasma5sListAsADictionaryToo) {
  FakePlasma5 plasma(buses_->sessionBusAddress(), loop_.get());
  plasma.dictionary = true;
  plasma.list = {{"Video Player", "playing"}, {"Backup", "copying"}};
  plasma.policies = 1;
  blockers();
  ASSERT_TRUE(runUntil([&] { return names().size() == 2; }));
  for (const auto& blocker : blockers().blockers()) {
    EXPECT_FALSE(blocker.display) << blocker.name;
    EXPECT_TRUE(blocker.system) << blocker.name;
  }
  EXPECT_EQ(blockers().blockers()[1].reason, "copying");
  plasma.dictionary = false;
  plasma.list = {{"Backup", "copying"}};
  plasma.announce();
  EXPECT_TRUE(runUntil([&] { return names() == std::vector<std::string>{"Backup"}; }));
}

// Plasma 6.3 lists no kinds either; while the screen is kept already (here by the program's own
// lock), the calls that took the inhibitions say which keeps it on.
TEST_F(ASessionBlockerList, TakesTheKindsOfPlasmasListFromTheCallsThatTookThem) {
  FakePlasma5 plasma(buses_->sessionBusAddress(), loop_.get());
  plasma.list = {{"Tarnwick", "Tarnwick: Prevent Display Sleep"}};
  plasma.policies = 1 | 4;
  blockers();
  ASSERT_TRUE(runUntil([&] { return blockers().watchesKdeCalls() && changes_ > 0; }));

  // A film player through the screensaver's door, which ksmserver hands on as
  // ChangeScreenSettings, and a backup through org.freedesktop.PowerManagement.Inhibit.
  const sd::Bus client = testing::connectBus(buses_->sessionBusAddress());
  const auto send = [&](const char* path, const char* interface, const char* member,
                        const std::function<int(sd_bus_message*)>& append) {
    sd_bus_message* raw = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(client.get(), &raw, SessionBlockers::kPowerDevil, path,
                                             interface, member),
              0);
    const sd::Message call(raw);
    ASSERT_GE(append(raw), 0);
    ASSERT_GE(sd_bus_send(client.get(), raw, nullptr), 0);
  };
  send("/org/kde/Solid/PowerManagement/PolicyAgent", "org.kde.Solid.PowerManagement.PolicyAgent",
       "AddInhibition", [](sd_bus_message* m) {
         return sd_bus_message_append(m, "uss", std::uint32_t{4}, "Film Player", "playing");
       });
  send("/org/freedesktop/PowerManagement/Inhibit", "org.freedesktop.PowerManagement.Inhibit",
       "Inhibit",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", "Backup", "copying"); });
  ASSERT_GE(sd_bus_flush(client.get()), 0);
  ASSERT_TRUE(
      runUntil([&] { return plasma.calls["AddInhibition"] + plasma.calls["Inhibit"] == 2; }));

  // PowerDevil lists them a while later, both at once.
  plasma.list = {{"Tarnwick", "Tarnwick: Prevent Display Sleep"},
                 {"Backup", "copying"},
                 {"Film Player", "playing"}};
  plasma.announce();
  ASSERT_TRUE(runUntil([&] { return names().size() == 2; }));
  for (const auto& blocker : blockers().blockers()) {
    EXPECT_EQ(blocker.display, blocker.name == "Film Player") << blocker.name;
    EXPECT_TRUE(blocker.system) << blocker.name;
  }
}

TEST_F(ASessionBlockerList, StopsAskingAServiceWithoutAListForOne) {
  // KDE's power manager has Xfce's name, and no GetInhibitors.
  auto& power = serve(false, {});
  power.unknownMethod = true;
  blockers();
  ASSERT_TRUE(runUntil([&] { return power.calls > 0; }));
  blockers().readUnannounced();
  blockers().readUnannounced();
  serve(true, gnomePaths(1));  // a change to wait for, after those reads
  ASSERT_TRUE(runUntil([&] { return names().size() == 1; }));
  EXPECT_EQ(power.calls, 1);
}

}  // namespace
}  // namespace tarnwick
