// The command line against the running program in a tray, with the real logind: each option's
// effect on the lock, the settings and the glyph, --status in each state, and prevention for a
// while.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/bus/single_instance.hpp"
#include "platform/control/control_client.hpp"
#include "platform/control/control_service.hpp"
#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/command_line.hpp"
#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/program_in_tray.hpp"
#include "platform/tests/support/subprocess.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Inhibitor;
using testing::PrivateBuses;
using Inhibitors = std::vector<Inhibitor>;

using Ran = testing::CommandRun;

// Runs the command line with `options` in this session.
Ran command(std::vector<std::string> options) {
  return testing::runCommandLine(std::move(options));
}

bool none(const Inhibitors& list) { return list.empty(); }

std::int64_t secondsFromNow(std::chrono::seconds offset) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             (std::chrono::system_clock::now() + offset).time_since_epoch())
      .count();
}

// The names of the control interface's properties in each PropertiesChanged, in order.
int collectChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto& names = *static_cast<std::vector<std::string>*>(userdata);
  const char* interface = nullptr;
  if (sd_bus_message_read(m, "s", &interface) < 0 ||
      std::string_view(interface) != kControlInterface ||
      sd_bus_message_enter_container(m, 'a', "{sv}") < 0) {
    return 0;
  }
  const char* name = nullptr;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    if (sd_bus_message_read(m, "s", &name) < 0 || sd_bus_message_skip(m, "v") < 0) return 0;
    names.emplace_back(name);
    (void)sd_bus_message_exit_container(m);
  }
  return 0;
}

// What the running program announces of its state, heard on a connection of the test's own with
// a loop of its own; listening from its construction on, also across restarts of the program.
class Announcements {
 public:
  explicit Announcements(const std::string& address) : watcher_(testing::connectBus(address)) {
    sd_event* raw = nullptr;
    testing::checkBus(sd_event_new(&raw), "sd_event_new");
    loop_.reset(raw);
    testing::checkBus(sd_bus_attach_event(watcher_.get(), loop_.get(), 0), "attach");
    sd_bus_slot* slot = nullptr;
    testing::checkBus(sd_bus_match_signal(watcher_.get(), &slot, nullptr, kControlPath,
                                          "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                          &collectChanged, &changed_),
                      "match");
    match_.reset(slot);
  }
  ~Announcements() { sd_bus_detach_event(watcher_.get()); }
  Announcements(const Announcements&) = delete;
  Announcements& operator=(const Announcements&) = delete;

  // True once the property `name` was announced as changed since the last clear().
  bool announced(const std::string& name) {
    return testing::runLoopUntil(loop_.get(), [&] {
      return std::find(changed_.begin(), changed_.end(), name) != changed_.end();
    });
  }
  void clear() { changed_.clear(); }

  // True once the program says that it holds its lock, which may be after logind lists it: the
  // program has logind's answer then. Asked now, then again after each announcement.
  bool held() {
    std::optional<std::size_t> asked;
    return testing::runLoopUntil(loop_.get(), [&] {
      if (asked == changed_.size()) return false;
      asked = changed_.size();
      sd::BusError error;
      int held = 0;
      return sd_bus_get_property_trivial(watcher_.get(), kInstanceBusName, kControlPath,
                                         kControlInterface, "Held", &error, 'b', &held) >= 0 &&
             held != 0;
    });
  }

 private:
  sd::Bus watcher_;
  sd::Event loop_;
  sd::Slot match_;
  std::vector<std::string> changed_;
};

using ACommandLine = testing::ProgramInATray<PrivateBuses>;

TEST_F(ACommandLine, DoesWhatTheMenuDoes) {
  const struct {
    std::vector<std::string> options;
    std::function<bool(const Inhibitors&)> locks;
    const char* icon;
    const char* stored;
  } steps[] = {
      {{"--on"}, heldByTarnwick("sleep"), "pill.fill", "enabled=true"},
      {{"--on"}, heldByTarnwick("sleep"), "pill.fill", "enabled=true"},
      {{"--mode", "display"}, heldByTarnwick("idle"), "pill.fill", "mode=Prevent Display Sleep"},
      {{"--off"}, none, "pill", "enabled=false"},
      {{"--off"}, none, "pill", "enabled=false"},
      {{"--toggle"}, heldByTarnwick("idle"), "pill.fill", "enabled=true"},
      {{"--toggle"}, none, "pill", "enabled=false"},
      {{"--on", "--mode=idle"}, heldByTarnwick("sleep"), "pill.fill", "mode=Prevent Idle Sleep"},
  };
  for (const auto& step : steps) {
    const std::string said = ::testing::PrintToString(step.options);
    const Ran ran = command(step.options);
    ASSERT_EQ(ran.status, 0) << said << ": " << ran.err;
    EXPECT_EQ(ran.out, "") << said;
    EXPECT_TRUE(buses().waitForInhibitors(step.locks)) << said;
    EXPECT_EQ(host().itemProperty("IconName"), step.icon) << said;
    EXPECT_THAT(settings(), HasSubstr(step.stored)) << said;
  }
}

TEST_F(ACommandLine, SaysWhatItDoesAndTellsAScriptByItsStatus) {
  Ran ran = command({"--status"});
  EXPECT_EQ(ran.status, kExitOff);
  EXPECT_EQ(ran.out, "Tarnwick is off\n");

  Announcements changes(buses().sessionBusAddress());
  ASSERT_EQ(command({"--on", "--mode", "display"}).status, 0);
  ASSERT_TRUE(buses().waitForInhibitors(heldByTarnwick("idle")));
  ASSERT_TRUE(changes.held());
  ran = command({"--status"});
  EXPECT_EQ(ran.status, kExitOnAndHeld);
  EXPECT_EQ(ran.out, "Tarnwick is on: keeping the display awake\n");

  // On, and no lock while logind does not answer.
  ASSERT_EQ(command({"--off"}).status, 0);
  ASSERT_TRUE(buses().waitForInhibitors(none));
  const pid_t logind = buses().logindPid();
  ASSERT_EQ(kill(logind, SIGSTOP), 0);
  ASSERT_EQ(command({"--on"}).status, 0);
  ran = command({"--status"});
  ASSERT_EQ(kill(logind, SIGCONT), 0);
  EXPECT_EQ(ran.status, kExitOnNotHeld);
  EXPECT_THAT(ran.out, HasSubstr("Tarnwick is on, but holds no lock"));
  EXPECT_TRUE(buses().waitForInhibitors(heldByTarnwick("idle")));
}

TEST_F(ACommandLine, TurnsOnForAWhileThenOffByItself) {
  Announcements changes(buses().sessionBusAddress());
  ASSERT_EQ(command({"--on", "--for", "2s"}).status, 0);
  ASSERT_TRUE(buses().waitForInhibitors(heldByTarnwick("sleep")));
  ASSERT_TRUE(changes.held());
  EXPECT_THAT(host().itemProperty("ToolTip"), HasSubstr("Keeping the computer awake until "));
  const Ran ran = command({"--status"});
  EXPECT_EQ(ran.status, kExitOnAndHeld);
  EXPECT_THAT(ran.out, HasSubstr("Tarnwick is on: keeping the computer awake until "));

  // Off as if clicked: the lock, the glyph and the settings follow.
  EXPECT_TRUE(buses().waitForInhibitors(none, 10s));
  EXPECT_EQ(host().itemProperty("IconName"), "pill");
  EXPECT_THAT(settings(), HasSubstr("enabled=false"));
  EXPECT_EQ(command({"--status"}).status, kExitOff);
  EXPECT_THAT(host().itemProperty("ToolTip"), ::testing::Not(HasSubstr("until")));
}

TEST_F(ACommandLine, EndsAPeriodWithAToggleOrAPlainOn) {
  Announcements changes(buses().sessionBusAddress());
  for (const std::vector<std::string>& next :
       {std::vector<std::string>{"--on"}, std::vector<std::string>{"--toggle", "--toggle"}}) {
    ASSERT_EQ(command({"--on", "--for", "1h"}).status, 0);
    EXPECT_THAT(command({"--status"}).out, HasSubstr(" until "));
    for (const auto& option : next) ASSERT_EQ(command({option}).status, 0);
    ASSERT_TRUE(changes.held()) << next.size();
    const Ran ran = command({"--status"});
    EXPECT_EQ(ran.status, kExitOnAndHeld) << next.size();
    EXPECT_EQ(ran.out, "Tarnwick is on: keeping the computer awake\n") << next.size();
    EXPECT_THAT(settings(), HasSubstr("until=\n"));
  }
}

TEST_F(ACommandLine, PeriodOutlastsARestartBeforeItsEndOnly) {
  Announcements changes(buses().sessionBusAddress());
  ASSERT_EQ(command({"--on", "--for", "1h"}).status, 0);
  ASSERT_TRUE(buses().waitForInhibitors(heldByTarnwick("sleep")));
  ASSERT_TRUE(changes.held());
  const std::string until = command({"--status"}).out;
  tarnwick().signal(SIGTERM);
  ASSERT_EQ(tarnwick().waitExit(10s), 0);
  start();
  EXPECT_TRUE(buses().waitForInhibitors(heldByTarnwick("sleep")));
  EXPECT_TRUE(changes.held());
  EXPECT_EQ(command({"--status"}).out, until);

  // Restarted after the end: off, and nothing left of the period.
  tarnwick().signal(SIGTERM);
  ASSERT_EQ(tarnwick().waitExit(10s), 0);
  std::ofstream(settingsPath()) << "[Tarnwick]\nenabled=true\nuntil=" << secondsFromNow(-10s)
                                << "\n";
  start();
  const Ran ran = command({"--status"});
  EXPECT_EQ(ran.status, kExitOff) << ran.out;
  EXPECT_TRUE(buses().waitForInhibitors(none));
  EXPECT_THAT(settings(), HasSubstr("enabled=false"));
  EXPECT_THAT(settings(), HasSubstr("until=\n"));
}

TEST_F(ACommandLine, AnnouncesEachChangeOfItsProperties) {
  Announcements changes(buses().sessionBusAddress());
  for (const auto& [options, names] :
       {std::pair{std::vector<std::string>{"--on"}, std::vector<std::string>{"Enabled", "Held"}},
        {{"--on", "--for", "1h"}, {"Until"}},
        {{"--mode", "display"}, {"Mode"}},
        {{"--off"}, {"Enabled", "Held", "Until"}}}) {
    changes.clear();
    ASSERT_EQ(command(options).status, 0) << options[0];
    for (const auto& name : names) {
      EXPECT_TRUE(changes.announced(name)) << options[0] << ": " << name;
    }
    // The lock taken anew is held before the next step, which then changes Held again.
    if (options[0] != "--off") {
      ASSERT_TRUE(changes.held()) << options[0];
    }
  }
}

TEST(ACommandLineWithoutTarnwick, SaysSoWithoutStartingIt) {
  if (auto reason = PrivateBuses::unavailableReason()) GTEST_SKIP() << *reason;
  PrivateBuses buses;
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--status"}, {"--on"}, {"--toggle"}, {"--mode", "idle"}}) {
    const Ran ran = command(options);
    EXPECT_EQ(ran.status, kExitNotRunning) << options[0];
    EXPECT_EQ(ran.err, "tarnwick: Tarnwick is not running in this session\n") << options[0];
  }
  EXPECT_TRUE(buses.listInhibitors().empty());
}

}  // namespace
}  // namespace tarnwick
