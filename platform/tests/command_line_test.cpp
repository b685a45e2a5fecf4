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
#include <functional>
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

// True once the running program says it holds its lock, as --status reads it; false at the
// deadline. logind lists a lock as it hands it out, before its answer reaches the program: until
// the program has read that answer, --status rightly says it holds none yet.
bool programSaysItHolds(const std::string& sessionBus) {
  const sd::Bus bus = testing::connectBus(sessionBus);
  int held = 0;
  const auto readHeld = [&] {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    (void)sd_bus_get_property_trivial(bus.get(), kInstanceBusName, kControlPath, kControlInterface,
                                      "Held", &error, 'b', &held);
    sd_bus_error_free(&error);
  };
  // Subscribed first, then asked: a change in between comes as a signal.
  std::function<void()> onChange = readHeld;
  sd_bus_slot* slot = nullptr;
  if (sd_bus_match_signal(
          bus.get(), &slot, kInstanceBusName, kControlPath, "org.freedesktop.DBus.Properties",
          "PropertiesChanged",
          [](sd_bus_message*, void* userdata, sd_bus_error*) {
            (*static_cast<std::function<void()>*>(userdata))();
            return 0;
          },
          &onChange) < 0) {
    return false;
  }
  const sd::Slot match(slot);
  readHeld();
  return held != 0 || testing::serveUntil(bus.get(), [&] { return held != 0; });
}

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

  ASSERT_EQ(command({"--on", "--mode", "display"}).status, 0);
  ASSERT_TRUE(buses().waitForInhibitors(heldByTarnwick("idle")));
  ASSERT_TRUE(programSaysItHolds(buses().sessionBusAddress()));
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
  ASSERT_EQ(command({"--on", "--for", "2s"}).status, 0);
  ASSERT_TRUE(buses().waitForInhibitors(heldByTarnwick("sleep")));
  ASSERT_TRUE(programSaysItHolds(buses().sessionBusAddress()));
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
  for (const std::vector<std::string>& next :
       {std::vector<std::string>{"--on"}, std::vector<std::string>{"--toggle", "--toggle"}}) {
    ASSERT_EQ(command({"--on", "--for", "1h"}).status, 0);
    ASSERT_TRUE(programSaysItHolds(buses().sessionBusAddress()));
    EXPECT_THAT(command({"--status"}).out, HasSubstr(" until "));
    for (const auto& option : next) ASSERT_EQ(command({option}).status, 0);
    ASSERT_TRUE(programSaysItHolds(buses().sessionBusAddress()));
    const Ran ran = command({"--status"});
    EXPECT_EQ(ran.status, kExitOnAndHeld) << next.size();
    EXPECT_EQ(ran.out, "Tarnwick is on: keeping the computer awake\n") << next.size();
    EXPECT_THAT(settings(), HasSubstr("until=\n"));
  }
}

TEST_F(ACommandLine, PeriodOutlastsARestartBeforeItsEndOnly) {
  ASSERT_EQ(command({"--on", "--for", "1h"}).status, 0);
  ASSERT_TRUE(buses().waitForInhibitors(heldByTarnwick("sleep")));
  ASSERT_TRUE(programSaysItHolds(buses().sessionBusAddress()));
  const std::string until = command({"--status"}).out;
  tarnwick().signal(SIGTERM);
  ASSERT_EQ(tarnwick().waitExit(10s), 0);
  start();
  EXPECT_TRUE(buses().waitForInhibitors(heldByTarnwick("sleep")));
  EXPECT_TRUE(programSaysItHolds(buses().sessionBusAddress()));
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

TEST_F(ACommandLine, AnnouncesEachChangeOfItsProperties) {
  sd_event* raw = nullptr;
  ASSERT_GE(sd_event_new(&raw), 0);
  const sd::Event loop(raw);
  const sd::Bus watcher = testing::connectBus(buses().sessionBusAddress());
  ASSERT_GE(sd_bus_attach_event(watcher.get(), loop.get(), 0), 0);
  std::vector<std::string> changed;
  sd_bus_slot* slot = nullptr;
  ASSERT_GE(sd_bus_match_signal(watcher.get(), &slot, nullptr, kControlPath,
                                "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                &collectChanged, &changed),
            0);
  const sd::Slot match(slot);
  const auto announced = [&](const std::string& name) {
    return testing::runLoopUntil(loop.get(), [&] {
      return std::find(changed.begin(), changed.end(), name) != changed.end();
    });
  };
  for (const auto& [options, names] :
       {std::pair{std::vector<std::string>{"--on"}, std::vector<std::string>{"Enabled", "Held"}},
        {{"--on", "--for", "1h"}, {"Until"}},
        {{"--mode", "display"}, {"Mode"}},
        {{"--off"}, {"Enabled", "Held", "Until"}}}) {
    changed.clear();
    ASSERT_EQ(command(options).status, 0) << options[0];
    for (const auto& name : names) EXPECT_TRUE(announced(name)) << options[0] << ": " << name;
    // The next step starts from a lock the program holds: a new mode takes a new lock, and an
    // --off that comes while it is on its way leaves Held as it was, false.
    if (options[0] != "--off") {
      ASSERT_TRUE(programSaysItHolds(buses().sessionBusAddress())) << options[0];
    }
  }
  sd_bus_detach_event(watcher.get());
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
