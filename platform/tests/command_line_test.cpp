// SPDX-License-Identifier: GPL-3.0-or-later

// The command line against the running program in a tray, with the real logind: each option's
// effect on the lock, the settings and the glyph, --status in each state, and prevention for a
// while.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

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
#include "platform/tests/support/files.hpp"
#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/program_in_tray.hpp"
#include "platform/tests/support/subprocess.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Inhibitor;
using testing::PrivateBuses;
using testing::Subprocess;
using Inhibitors = std::vector<Inhibitor>;

using Ran = testing::CommandRun;

// Runs the command line with `options` in this session.
Ran command(std::vector<std::string> options) {
  return testing::runCommandLine(std::move(options));
}

bool none(const Inhibitors& list) { return list.empty(); }

// Whole seconds since the epoch, the form the settings' `until` key takes here. A negative offset
// gives a moment already past: -10s at 1000 gives 990.
std::int64_t secondsFromNow(std::chrono::seconds offset) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             (std::chrono::system_clock::now() + offset).time_since_epoch())
      .count();
}

// The names of the control interface's properties in each PropertiesChanged, in order.
int collectChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto& names = *static_cast<std::vector<std::string>*>(userdata);
  const char* interface = nullptr;
  // The match in Announcements filters by path and signal, not by the interface whose properties
  // changed. That name is the signal's first argument, so it is compared here, before the array of
  // changes is entered.
  if (sd_bus_message_read(m, "s", &interface) < 0 ||
      std::string_view(interface) != kControlInterface ||
      sd_bus_message_enter_container(m, 'a', "{sv}") < 0) {
    return 0;
  }
  const char* name = nullptr;
  // Entering gives 0 at the end of the array and a negative number on an error; either ends the
  // loop, and the names read until then stay.
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    // The value is skipped, not ignored: sd-bus refuses to leave an entry that still has unread
    // content, and the next name could not be reached.
    if (sd_bus_message_read(m, "s", &name) < 0 || sd_bus_message_skip(m, "v") < 0) return 0;
    names.emplace_back(name);
    (void)sd_bus_message_exit_container(m);
  }
  // Zero lets sd-bus pass the message on to other handlers; a positive result would stop it here.
  return 0;
}

// What the running program announces of its state, heard on a connection of the test's own with
// a loop of its own; listening from its construction on, also across restarts of the program.
class Announcements {
 public:
  // The match is installed synchronously, so once the constructor returns the bus delivers every
  // later signal to this connection. Create the object before the command whose announcements it
  // is to hear.
  explicit Announcements(const std::string& address) : watcher_(testing::connectBus(address)) {
    sd_event* raw = nullptr;
    testing::checkBus(sd_event_new(&raw), "sd_event_new");
    loop_.reset(raw);
    testing::checkBus(sd_bus_attach_event(watcher_.get(), loop_.get(), 0), "attach");
    sd_bus_slot* slot = nullptr;
    // No sender is given: a restarted program has a new unique name on the bus, and its signals
    // still match by path. The address of changed_ goes along as the handler's userdata, which
    // ties the match to this very object.
    testing::checkBus(sd_bus_match_signal(watcher_.get(), &slot, nullptr, kControlPath,
                                          "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                          &collectChanged, &changed_),
                      "match");
    match_.reset(slot);
  }
  // Members are destroyed in reverse order, loop_ before watcher_, so the connection is taken off
  // the loop while both still exist.
  ~Announcements() { sd_bus_detach_event(watcher_.get()); }
  // A copy would leave the handler writing into the first object's changed_.
  Announcements(const Announcements&) = delete;
  Announcements& operator=(const Announcements&) = delete;

  // True once the property `name` was announced as changed since the last clear().
  bool announced(const std::string& name) {
    // changed_ grows while this loop runs, for that is when collectChanged is called. A name
    // collected earlier, since the last clear(), satisfies it at once.
    return testing::runLoopUntil(loop_.get(), [&] {
      return std::find(changed_.begin(), changed_.end(), name) != changed_.end();
    });
  }
  // Forgets the names already collected. A signal that waits undispatched on the connection is
  // added later, when the loop runs again.
  void clear() { changed_.clear(); }

  // True once the program says that it holds its lock, which may be after logind lists it: the
  // program has logind's answer then. Asked now, then again after each announcement.
  bool held() {
    // Empty at first, so that the first pass asks even when nothing was announced yet.
    std::optional<std::size_t> asked;
    return testing::runLoopUntil(loop_.get(), [&] {
      // Spares a call on the bus at each turn of the loop. With three names collected it asks
      // once, then waits for a fourth before it asks again.
      if (asked == changed_.size()) return false;
      asked = changed_.size();
      sd::BusError error;
      // sd-bus writes a 'b' as an int; a bool here would be overrun.
      int held = 0;
      // A failed call counts as not held, so the wait goes on while the program is away during a
      // restart. Signals that arrive during this blocking call are queued, and reach changed_ when
      // the loop turns again.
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

// A command that runs until the test lets it end, with the status the test gives it; started as
// a person types it in a terminal: tarnwick --run sh -c ...
class WaitingCommand {
 public:
  // The FIFO has to exist before the command starts, since sh opens it by name. With the default
  // words the command is: tarnwick --run sh -c SCRIPT FIFO, where the word after the script
  // becomes its $0.
  explicit WaitingCommand(std::vector<std::string> before = {"--run"}) : fifo_(folder_ / "go") {
    if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    before.insert(before.begin(), testing::program());
    for (const char* word : {"sh", "-c", "read status < \"$0\"; exit \"$status\""}) {
      before.emplace_back(word);
    }
    before.push_back(fifo_);
    run_.emplace(before, Subprocess::Env{{"LANG", "C.UTF-8"}});
  }
  // Lets the command end with `status`; its status as tarnwick --run gives it.
  std::optional<int> end(int status) {
    // Opening a FIFO to write waits until sh has opened it to read, so this may be called before
    // sh has got that far. The temporary stream closes at the end of the statement, which sends
    // the line: end(7) writes "7" and sh exits with 7. Call it once per command, for after sh has
    // gone no reader comes and a second open would block.
    std::ofstream(fifo_) << status << "\n";
    return run_->waitExit(10s);
  }
  Subprocess& process() { return *run_; }

 private:
  // Declared first because fifo_ is built from it, and destroyed last, after run_.
  testing::TempFolder folder_;
  std::string fifo_;
  std::optional<Subprocess> run_;
};

// The one lock of process `pid`, of the kind `what`.
auto heldBy(std::uint32_t pid, const std::string& what) {
  // Both are captured by copy, as the predicate outlives the arguments. A second lock in the list
  // fails it, even one of the same process.
  return [pid, what](const Inhibitors& list) {
    return list.size() == 1 && list[0].pid == pid && list[0].what == what;
  };
}

// The steps run in order on one program, each from the state the last one left. A repeated --on or
// --off changes nothing, and the mode outlives being off: after --mode display and --off, --toggle
// takes the "idle" lock again.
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
    // Ends the test at once, for the later steps build on this one.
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
  // logind may list the lock before the program has its answer; --status in between would give
  // kExitOnNotHeld.
  ASSERT_TRUE(changes.held());
  ran = command({"--status"});
  EXPECT_EQ(ran.status, kExitOnAndHeld);
  EXPECT_EQ(ran.out, "Tarnwick is on: keeping the display awake\n");

  // On, and no lock while logind does not answer.
  ASSERT_EQ(command({"--off"}).status, 0);
  // The old lock has to be gone before logind is stopped: while stopped it can neither release a
  // lock nor list them.
  ASSERT_TRUE(buses().waitForInhibitors(none));
  const pid_t logind = buses().logindPid();
  // A stopped logind keeps its name on the bus but answers nothing, so the program's request for a
  // lock stays pending: on, and not held.
  ASSERT_EQ(kill(logind, SIGSTOP), 0);
  ASSERT_EQ(command({"--on"}).status, 0);
  ran = command({"--status"});
  // logind goes on before the checks, because the last of them needs its list. The pending request
  // is then answered; the lock is "idle" because the mode set above is still display.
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
    // Each round sets a period of its own, the second while the program is still on from the
    // first.
    ASSERT_EQ(command({"--on", "--for", "1h"}).status, 0);
    EXPECT_THAT(command({"--status"}).out, HasSubstr(" until "));
    // Each option is a command of its own: the two toggles turn it off, then on again without a
    // period. The size printed below, 1 or 2, tells which case failed.
    for (const auto& option : next) ASSERT_EQ(command({option}).status, 0);
    ASSERT_TRUE(changes.held()) << next.size();
    const Ran ran = command({"--status"});
    EXPECT_EQ(ran.status, kExitOnAndHeld) << next.size();
    EXPECT_EQ(ran.out, "Tarnwick is on: keeping the computer awake\n") << next.size();
    // The key stays in the settings with nothing after it.
    EXPECT_THAT(settings(), HasSubstr("until=\n"));
  }
}

TEST_F(ACommandLine, PeriodOutlastsARestartBeforeItsEndOnly) {
  Announcements changes(buses().sessionBusAddress());
  ASSERT_EQ(command({"--on", "--for", "1h"}).status, 0);
  ASSERT_TRUE(buses().waitForInhibitors(heldByTarnwick("sleep")));
  ASSERT_TRUE(changes.held());
  // The text carries the end of the period, so that comparing it after the restart shows the same
  // end, not a new hour counted from the restart.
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
  // Written while the program is stopped, so that start() reads it. Opening the stream empties the
  // file first: these keys are all that it holds.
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
  // Each step starts from the one before: --for on a program already on has to announce Until, and
  // --off ends that period, hence Until again in the last step. Further names announced in a step
  // are not looked at.
  for (const auto& [options, names] :
       {std::pair{std::vector<std::string>{"--on"}, std::vector<std::string>{"Enabled", "Held"}},
        {{"--on", "--for", "1h"}, {"Until"}},
        {{"--mode", "display"}, {"Mode"}},
        {{"--off"}, {"Enabled", "Held", "Until"}}}) {
    // Without this, Held from the first step would satisfy the last one.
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

TEST_F(ACommandLine, KeepsItOnWhileACommandRunsAndGivesItsStatus) {
  Announcements changes(buses().sessionBusAddress());
  WaitingCommand make;
  // The running program holds the one lock, and says why.
  ASSERT_TRUE(buses().waitForInhibitors(heldByTarnwick("sleep")));
  ASSERT_TRUE(changes.held());
  EXPECT_THAT(host().itemProperty("ToolTip"),
              HasSubstr("Keeping the computer awake while sh runs"));
  const Ran ran = command({"--status"});
  EXPECT_EQ(ran.status, kExitOnAndHeld);
  EXPECT_EQ(ran.out, "Tarnwick is on: keeping the computer awake while sh runs\n");
  EXPECT_EQ(host().itemProperty("IconName"), "pill.fill");

  // The wrapper hands on the command's own status, 7, rather than one of the program's.
  EXPECT_EQ(make.end(7), 7);
  EXPECT_TRUE(buses().waitForInhibitors(none));
  EXPECT_EQ(command({"--status"}).status, kExitOff);
  // Nothing of it is stored.
  EXPECT_THAT(settings(), ::testing::Not(HasSubstr("enabled=true")));
}

TEST_F(ACommandLine, TurnedOffWhileACommandRunsItStaysOff) {
  WaitingCommand make;
  ASSERT_TRUE(buses().waitForInhibitors(heldByTarnwick("sleep")));
  // The command still runs; --off sets its reason aside without ending it.
  ASSERT_EQ(command({"--off"}).status, 0);
  EXPECT_TRUE(buses().waitForInhibitors(none));
  EXPECT_EQ(command({"--status"}).out, "Tarnwick is off\n");
  // Another reason that starts counts again.
  WaitingCommand test;
  EXPECT_TRUE(buses().waitForInhibitors(heldByTarnwick("sleep")));
  // The second command ends first, while the first still runs: the lock has to go all the same, as
  // the reason set aside does not come back.
  EXPECT_EQ(test.end(0), 0);
  EXPECT_TRUE(buses().waitForInhibitors(none));
  EXPECT_EQ(make.end(0), 0);
  EXPECT_EQ(command({"--status"}).status, kExitOff);
}

TEST_F(ACommandLine, KeepsItOnUntilAProcessEndsButNotPastARestart) {
  Announcements changes(buses().sessionBusAddress());
  Subprocess sleeper({"sleep", "1000"});
  Ran ran = command({"--while", std::to_string(sleeper.pid())});
  ASSERT_EQ(ran.status, 0) << ran.err;
  ASSERT_TRUE(buses().waitForInhibitors(heldByTarnwick("sleep")));
  ASSERT_TRUE(changes.held());
  EXPECT_EQ(command({"--status"}).out,
            "Tarnwick is on: keeping the computer awake while sleep runs\n");
  sleeper.signal(SIGTERM);
  EXPECT_TRUE(buses().waitForInhibitors(none));

  // This process is left running across the restart, so being off afterwards comes from the
  // restart and not from the process having ended.
  Subprocess another({"sleep", "1000"});
  ASSERT_EQ(command({"--while", std::to_string(another.pid())}).status, 0);
  ASSERT_TRUE(buses().waitForInhibitors(heldByTarnwick("sleep")));
  tarnwick().signal(SIGTERM);
  ASSERT_EQ(tarnwick().waitExit(10s), 0);
  start();
  EXPECT_EQ(command({"--status"}).status, kExitOff);
  EXPECT_TRUE(buses().waitForInhibitors(none));
}

TEST_F(ACommandLine, RefusesAProcessThatIsNotThereOrNotTheUsers) {
  // Changing to another user takes privileges, so this test has to run with them.
  Subprocess stranger(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "1000"});
  Subprocess ended({"true"});
  // Waited for, because an ended process keeps its number until its parent has collected it.
  ASSERT_TRUE(ended.waitExit(10s));
  const struct {
    std::string pid;
    std::string said;
  } cases[] = {
      {"", "tarnwick: '' is not a process number\n"},
      {"0", "tarnwick: '0' is not a process number\n"},
      {"-4", "tarnwick: '-4' is not a process number\n"},
      {"12ab", "tarnwick: '12ab' is not a process number\n"},
      {"99999999999", "tarnwick: '99999999999' is not a process number\n"},
      {std::to_string(ended.pid()),
       "tarnwick: no process " + std::to_string(ended.pid()) + " runs\n"},
      {std::to_string(stranger.pid()),
       "tarnwick: process " + std::to_string(stranger.pid()) + " belongs to another user\n"},
  };
  for (const auto& c : cases) {
    // Joined with "=", so that the empty text and "-4" reach the option as its value instead of
    // standing as words of their own.
    const Ran ran = command({"--while=" + c.pid});
    EXPECT_EQ(ran.status, kExitUsage) << c.pid;
    EXPECT_EQ(ran.err, c.said) << c.pid;
  }
  EXPECT_EQ(command({"--status"}).status, kExitOff);
}

TEST_F(ACommandLine, StoresItsAutomaticRulesAndSaysThem) {
  // Three separate commands, so the rules have to add up: the second --auto joins the first, and
  // an app given without ".desktop" is stored with it.
  for (const std::vector<std::string>& options : {std::vector<std::string>{"--auto", "media"},
                                                  {"--auto=app:firefox-esr"},
                                                  {"--battery-floor", "20"}}) {
    const Ran ran = command(options);
    ASSERT_EQ(ran.status, 0) << options[0] << ": " << ran.err;
  }
  EXPECT_THAT(settings(), HasSubstr("auto=media;app:firefox-esr.desktop\n"));
  EXPECT_THAT(settings(), HasSubstr("battery-floor=20\n"));
  const std::string said =
      "Tarnwick is off\n"
      "Automatic: on while media plays\n"
      "Automatic: on while firefox-esr.desktop runs\n"
      "Automatic: paused on battery below 20 %\n";
  EXPECT_EQ(command({"--status"}).out, said);
  // They outlast a restart; rules alone turn nothing on.
  tarnwick().signal(SIGTERM);
  ASSERT_EQ(tarnwick().waitExit(10s), 0);
  start();
  // The same text from a new process shows that the rules were read back from the settings.
  EXPECT_EQ(command({"--status"}).out, said);
  // --no-auto takes away the rule it names and leaves the other. The floor is stored as "off", and
  // its line goes from --status.
  ASSERT_EQ(command({"--no-auto", "media", "--battery-floor", "off"}).status, 0);
  EXPECT_EQ(command({"--status"}).out,
            "Tarnwick is off\nAutomatic: on while firefox-esr.desktop runs\n");
  EXPECT_THAT(settings(), HasSubstr("battery-floor=off\n"));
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
  // An empty list shows that --on and --toggle took no lock on their own either.
  EXPECT_TRUE(buses.listInhibitors().empty());
}

// Without a running Tarnwick (on a server, say), a command holds a lock of its own, as the
// program would in the stored mode.
TEST(ACommandLineWithoutTarnwick, RunsACommandUnderALockOfItsOwn) {
  if (auto reason = PrivateBuses::unavailableReason()) GTEST_SKIP() << *reason;
  PrivateBuses buses;
  {
    WaitingCommand make;
    const auto pid = static_cast<std::uint32_t>(make.process().pid());
    // The pid is that of the wrapper, not of sh: the process started as tarnwick --run holds the
    // lock itself.
    ASSERT_TRUE(buses.waitForInhibitors(heldBy(pid, "sleep")));
    const Inhibitor lock = buses.listInhibitors().front();
    EXPECT_EQ(lock.who, "Tarnwick");
    EXPECT_EQ(lock.why, "Running sh");
    EXPECT_EQ(make.end(3), 3);
    EXPECT_TRUE(buses.waitForInhibitors(none));
  }
  // Ctrl-C reaches the command, and ends the wrapper as it ended the command.
  Subprocess sleeper({testing::program(), "--run", "sleep", "1000"});
  const auto pid = static_cast<std::uint32_t>(sleeper.pid());
  ASSERT_TRUE(buses.waitForInhibitors(heldBy(pid, "sleep")));
  // The signal goes to the whole process group, as a terminal sends Ctrl-C, so wrapper and command
  // both get it. The status follows the shells' convention for a death by signal: 128 + 2 = 130.
  sleeper.signalGroup(SIGINT);
  EXPECT_EQ(sleeper.waitExit(10s), 128 + SIGINT);
  EXPECT_TRUE(buses.waitForInhibitors(none));

  const Ran missing = command({"--run", "no-such-command-here", "x"});
  // 127 is what shells give for a command that was not found.
  EXPECT_EQ(missing.status, 127);
  EXPECT_EQ(missing.err,
            "tarnwick: cannot run 'no-such-command-here': No such file or directory\n");
  // Words after the command belong to it: -c goes to sh and is not read as an option of tarnwick.
  EXPECT_EQ(command({"--run", "sh", "-c", "exit 42"}).status, 42);
}

}  // namespace
}  // namespace tarnwick
