// SPDX-License-Identifier: GPL-3.0-or-later

// The program's lock and the blocker scan against the real systemd-logind on a private bus.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/power_assertion_manager.hpp"
#include "platform/applications/icu_collator.hpp"
#include "platform/bus/event_loop.hpp"
#include "platform/bus/system_bus.hpp"
#include "platform/locks/logind.hpp"
#include "platform/locks/session_blockers.hpp"
#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/session_bus_test.hpp"
#include "platform/tests/support/sleep_requests.hpp"
#include "platform/tray/placeholders.hpp"

namespace tarnwick {
namespace {

using testing::HeldInhibitor;
using testing::Inhibitor;
using testing::PrivateBuses;
using Inhibitors = std::vector<Inhibitor>;

// Keeps progress lines and diagnostics apart, so that a test can compare the exact progress text
// and require that no diagnostic was written. The lines are copied, as a string_view need not
// outlive the call.
class RecordingLog final : public Log {
 public:
  void progress(std::string_view line) override { lines.emplace_back(line); }
  void diagnostic(std::string_view line) override { diagnostics.emplace_back(line); }
  std::vector<std::string> lines;
  std::vector<std::string> diagnostics;
};

class WithLogind : public testing::OnPrivateBuses {
 protected:
  PrivateBuses& buses() { return *buses_; }
  // The loop that serves the program's connection to the system bus, and runs its timers.
  sd_event* loop() { return loop_.get(); }
  // One reading of `table`, served by the loop: none when it did not answer in time.
  std::optional<Result<std::vector<Inhibition>>> readNow(AssertionTable& table) {
    std::optional<Result<std::vector<Inhibition>>> read;
    table.read([&](Result<std::vector<Inhibition>> listed) { read.emplace(std::move(listed)); });
    if (!runUntil([&] { return read.has_value(); })) return std::nullopt;
    return read;
  }
  // The other processes' locks in one reading of `table`.
  std::vector<PowerAssertionManager::ExternalBlocker> scan(AssertionTable& table,
                                                           const Collator& collator) {
    const NoRunningApplications applications;
    auto read = readNow(table);
    EXPECT_TRUE(read && *read);
    if (!read || !*read) return {};
    return PowerAssertionManager::externalBlockers(**read, static_cast<std::int32_t>(getpid()),
                                                   applications, collator);
  }

  // Makes a predicate over a list of inhibitors. The pid is cast to unsigned because logind
  // reports pids as uint32.
  static auto heldBy(pid_t pid) {
    return [pid](const Inhibitors& list) {
      return std::count_if(list.begin(), list.end(), [pid](const Inhibitor& i) {
               return i.pid == static_cast<std::uint32_t>(pid);
             }) > 0;
    };
  }
};

// The descriptors of this process that are inhibitor locks, and whether each is close-on-exec.
std::vector<bool> lockDescriptors() {
  std::vector<bool> cloexec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can be gone by the time its link is read. The error is ignored, and the empty
    // target then fails the match below.
    std::error_code ignored;
    const auto target = std::filesystem::read_symlink(entry.path(), ignored).string();
    if (target.find("/run/systemd/inhibit/") == std::string::npos) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key, flags;
    // Reads pairs of words, such as "pos:" and "0", until the key is "flags:", which leaves that
    // key's value in `flags`.
    while (info >> key >> flags && key != "flags:") {
    }
    // The kernel prints the flags in octal, hence base 8. On common Linux targets O_CLOEXEC is
    // 02000000, so a value of 02000001 counts as close-on-exec and 01 does not.
    cloexec.push_back((std::stoul(flags, nullptr, 8) & O_CLOEXEC) != 0);
  }
  return cloexec;
}

TEST_F(WithLogind, HoldsOneLockOfTheModeAndReplacesOrDropsIt) {
  SystemBus bus(loop());
  LogindAssertionService service(bus);
  RecordingLog log;
  LoopTimer retry(loop());
  PowerAssertionManager manager(service, log, retry);
  const auto self = static_cast<std::uint32_t>(getpid());

  manager.updateAssertion(true, SleepPreventionMode::displaySleep);
  ASSERT_TRUE(runUntil([&] { return manager.assertion().has_value(); }));
  auto list = buses().listInhibitors();
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list[0].who, "Tarnwick");
  EXPECT_EQ(list[0].why, "Tarnwick: Prevent Display Sleep");
  EXPECT_EQ(list[0].what, "idle");
  EXPECT_EQ(list[0].mode, "block");
  EXPECT_EQ(list[0].pid, self);
  // One copy of the lock, never inherited by a program we start.
  EXPECT_EQ(lockDescriptors(), std::vector<bool>{true});

  manager.updateAssertion(true, SleepPreventionMode::idleSleep);
  ASSERT_TRUE(runUntil([&] { return manager.assertion().has_value(); }));
  EXPECT_TRUE(buses().waitForInhibitors([](const Inhibitors& l) {
    return l.size() == 1 && l[0].what == "sleep" && l[0].why == "Tarnwick: Prevent Idle Sleep";
  }));
  // Weak where logind has weak locks, which it then says it does.
  ASSERT_TRUE(service.takesWeakLocks().has_value());
  EXPECT_EQ(buses().listInhibitors().at(0).mode,
            *service.takesWeakLocks() ? "block-weak" : "block");
  EXPECT_EQ(lockDescriptors(), std::vector<bool>{true});

  manager.updateAssertion(false, SleepPreventionMode::idleSleep);
  EXPECT_TRUE(buses().waitForInhibitors([](const Inhibitors& l) { return l.empty(); }));
  EXPECT_TRUE(lockDescriptors().empty());
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "Setting sleep to Prevent Display Sleep", "disabling sleep mode",
                           "Setting sleep to Prevent Idle Sleep", "disabling sleep mode"}));
  EXPECT_TRUE(log.diagnostics.empty());
}

// What the program holds keeps the computer from sleeping by itself, never from the person's own
// Suspend: the desktops ask logind as the person's own user, and so does this test.
TEST_F(WithLogind, TheUsersOwnSuspendIsLetThroughInEitherMode) {
  SystemBus bus(loop());
  LogindAssertionService service(bus);
  RecordingLog log;
  LoopTimer retry(loop());
  PowerAssertionManager manager(service, log, retry);
  testing::SleepRequests requests(buses().systemBusAddress());
  auto caller = testing::connectBus(buses().systemBusAddress(), std::chrono::seconds(10));
  const auto suspend = [&] {
    const std::size_t before = requests.requests().size();
    sd::BusError error;
    (void)sd_bus_call_method(caller.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", "Suspend", &error, nullptr, "b", 0);
    auto answered = requests.waitForAnswered(before, std::chrono::seconds(10));
    if (!answered) throw std::runtime_error("logind did not answer the Suspend call");
    return *answered;
  };

  // The check is real: a strong lock of this user's own holds the Suspend back where logind
  // enforces it (257 on, which also knows weak locks).
  bool strongLocksBindTheirUser = false;
  try {
    HeldInhibitor probe("sleep", "Probe", "weak lock probe", "block-weak");
    strongLocksBindTheirUser = true;
  } catch (const std::runtime_error&) {
  }
  {
    HeldInhibitor strong("sleep", "Backup", "Copying files", "block");
    const auto held = suspend();
    EXPECT_EQ(held.refusedByInhibitor(), strongLocksBindTheirUser) << held.describe();
  }

  for (const SleepPreventionMode mode :
       {SleepPreventionMode::idleSleep, SleepPreventionMode::displaySleep}) {
    SCOPED_TRACE(mode.rawValue());
    manager.updateAssertion(true, mode);
    const std::string what = mode == SleepPreventionMode::idleSleep ? "sleep" : "idle";
    ASSERT_TRUE(runUntil([&] { return manager.assertion().has_value(); }));
    ASSERT_TRUE(buses().waitForInhibitors(
        [&](const Inhibitors& l) { return l.size() == 1 && l[0].what == what; }));
    const auto own = suspend();
    EXPECT_FALSE(own.refusedByInhibitor()) << own.describe();
    EXPECT_EQ(own.pid, getpid());
  }
  manager.updateAssertion(false, SleepPreventionMode::idleSleep);
}

// Of seven locks, three must remain. Our own goes by its pid, the updater's because it merely
// delays, and the last two because they concern neither idle nor sleep.
TEST_F(WithLogind, ScanListsTheBlockingLocksOfOtherProcesses) {
  SystemBus bus(loop());
  LogindAssertionService service(bus);
  LogindAssertionTable table(bus);
  RecordingLog log;
  LoopTimer retry(loop());
  PowerAssertionManager manager(service, log, retry);
  manager.updateAssertion(true, SleepPreventionMode::displaySleep);  // our own: left out
  // Our lock must really be held before the scan, or its absence from the result would prove
  // nothing.
  ASSERT_TRUE(runUntil([&] { return manager.assertion().has_value(); }));

  HeldInhibitor video("idle", "Video Player", "Playing a film", "block");
  HeldInhibitor backup("sleep", "Backup", "Copying files", "block");
  // It holds both categories, so it counts as preventing display sleep, unlike Backup, which holds
  // "sleep" alone.
  HeldInhibitor presenter("idle:sleep", "presenter", "Slides", "block");
  HeldInhibitor updater("sleep:shutdown", "Updater", "Installing", "delay");
  HeldInhibitor shutdownOnly("shutdown", "Shutdown Guard", "", "block");
  HeldInhibitor lid("handle-lid-switch", "Power Manager", "", "block");

  // The locale decides the expected order. By bytes, the lowercase "presenter" would come after
  // "Video Player"; in en_US it comes before.
  const IcuCollator collator("en_US.UTF-8");
  auto blockers = scan(table, collator);

  std::vector<std::pair<std::string, bool>> shown;
  for (const auto& b : blockers) {
    shown.emplace_back(b.title, b.preventsDisplaySleep);
    EXPECT_EQ(b.app, nullptr);
  }
  // Compares order as well as content: the blockers must come back sorted by title, not in the
  // order in which they were taken.
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, bool>>{
                       {"Backup", false}, {"presenter", true}, {"Video Player", true}}));
}

// A weak lock (logind 257 on) keeps nothing awake by itself: the desktops' power managers ask as
// the lock's own user, against whom it does not hold. logind 252 takes none.
TEST_F(WithLogind, ScanLeavesOutAnotherProcesssWeakLock) {
  SystemBus bus(loop());
  LogindAssertionTable table(bus);
  const IcuCollator collator("C");

  std::optional<HeldInhibitor> weak;
  try {
    weak.emplace("idle", "Weak Holder", "weak lock test", "block-weak");
  } catch (const std::runtime_error& refused) {
    EXPECT_THAT(refused.what(), ::testing::HasSubstr("block-weak"));
  }
  if (weak) {
    // logind has it, as weak.
    ASSERT_TRUE(buses().waitForInhibitors([](const Inhibitors& list) {
      return std::any_of(list.begin(), list.end(), [](const Inhibitor& i) {
        return i.who == "Weak Holder" && i.mode == "block-weak";
      });
    }));
  }
  HeldInhibitor video("idle", "Video Player", "Playing a film", "block");
  const auto blockers = scan(table, collator);
  ASSERT_EQ(blockers.size(), 1U);
  EXPECT_EQ(blockers[0].title, "Video Player");
}

// The program's own weak lock is in the table as held (else it would be taken again and again),
// and never among the other programs.
TEST_F(WithLogind, TableHoldsTheProgramsOwnWeakLockAndTheScanLeavesItOut) {
  SystemBus bus(loop());
  LogindAssertionService service(bus);
  LogindAssertionTable logind(bus);
  const SessionBlockers noDesktop(nullptr);
  DesktopAssertionTable table(logind, noDesktop, static_cast<std::int32_t>(getpid()), service);
  RecordingLog log;
  LoopTimer retry(loop());
  PowerAssertionManager manager(service, log, retry);
  manager.updateAssertion(true, SleepPreventionMode::idleSleep);
  ASSERT_TRUE(runUntil([&] { return manager.assertion().has_value(); }));

  const auto read = readNow(table);
  ASSERT_TRUE(read && *read);
  manager.confirm(**read, static_cast<std::int32_t>(getpid()));
  EXPECT_TRUE(manager.assertion().has_value());
  EXPECT_THAT(log.diagnostics, ::testing::IsEmpty());
  const IcuCollator collator("C");
  EXPECT_THAT(scan(table, collator), ::testing::IsEmpty());
  EXPECT_FALSE(table.heldBack());  // no session manager turned it into a lock of its own
}

TEST_F(WithLogind, ScanForgetsAProcessOnceItsLockIsGone) {
  SystemBus bus(loop());
  LogindAssertionTable table(bus);
  const IcuCollator collator("C");

  HeldInhibitor video("idle", "Video Player", "Playing a film", "block");
  // Without this first scan, the empty result at the end could just as well mean that the lock was
  // not seen at all.
  EXPECT_EQ(scan(table, collator).size(), 1U);
  // Read before the kill, while the holder is still there to ask.
  const pid_t gone = video.pid();
  video.kill();
  // logind notices the holder's end on its own schedule; scanning before it has dropped the lock
  // could still find it.
  ASSERT_TRUE(buses().waitForInhibitors([&](const Inhibitors& l) { return !heldBy(gone)(l); }));
  EXPECT_TRUE(scan(table, collator).empty());
}

TEST_F(WithLogind, WithoutLogindNothingIsHeldAndTheScanIsEmpty) {
  // The session bus is a bus on which nobody owns logind's name; asking it to start logind
  // would answer ServiceUnknown, so NameHasNoOwner also shows that nothing was started.
  const std::string system = buses().systemBusAddress();
  // Must be set before the SystemBus below is created and used, so that it connects to the session
  // bus instead.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", buses().sessionBusAddress().c_str(), 1);
  SystemBus bus(loop());
  LogindAssertionService service(bus);
  LogindAssertionTable table(bus);
  RecordingLog log;
  LoopTimer retry(loop());
  PowerAssertionManager manager(service, log, retry);

  manager.updateAssertion(true, SleepPreventionMode::idleSleep);
  // Waits for the failure, not for an assertion, which would not come.
  ASSERT_TRUE(runUntil([&] { return manager.lastFailure().has_value(); }));
  EXPECT_FALSE(manager.assertion());
  // No "disabling sleep mode" follows, since no lock was taken that could be dropped.
  EXPECT_EQ(log.lines, std::vector<std::string>{"Setting sleep to Prevent Idle Sleep"});
  EXPECT_THAT(manager.lastFailure()->describe(), ::testing::HasSubstr("NameHasNoOwner"));
  const auto read = readNow(table);
  // The table did answer, and the answer is an error: a missing logind must not show up as a
  // timeout.
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", system.c_str(), 1);
}

}  // namespace
}  // namespace tarnwick
