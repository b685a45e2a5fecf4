// SPDX-License-Identifier: GPL-3.0-or-later

// Self-test of the integration harness: the private buses, the real logind on them, and the
// Subprocess helper the harness is built on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/subprocess.hpp"

namespace {

using namespace std::chrono_literals;
using tarnwick::testing::HeldInhibitor;
using tarnwick::testing::Inhibitor;
using tarnwick::testing::PrivateBuses;
using tarnwick::testing::Subprocess;
using tarnwick::testing::SubprocessOptions;
using Clock = std::chrono::steady_clock;

// Keeps an unset variable apart from an empty one, and copies the value so that it can be compared
// after the environment has changed.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): single-threaded test
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// A file that cannot be opened gives an empty string, not an error. Checks that look for text then
// fail, while the check that text is absent from the machine's logind.conf also holds where there
// is no such file.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// logind lists the categories in its own order ("sleep:shutdown" comes back as "shutdown:sleep").
std::set<std::string> categories(const std::string& what) {
  // A set makes the comparison independent of order: "sleep:shutdown" and "shutdown:sleep" both
  // become {"shutdown", "sleep"}.
  std::set<std::string> out;
  std::stringstream ss(what);
  for (std::string part; std::getline(ss, part, ':');) out.insert(part);
  return out;
}

// Gives the first match, or null if there is none. The pointer leads into the caller's list, so it
// must not be used after that list is reassigned or gone.
const Inhibitor* findWho(const std::vector<Inhibitor>& list, const std::string& who) {
  auto it =
      std::find_if(list.begin(), list.end(), [&](const Inhibitor& i) { return i.who == who; });
  return it == list.end() ? nullptr : &*it;
}

class PrivateBusesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is then not run, so the bodies can use buses
    // without checking that it holds a value.
    if (auto reason = PrivateBuses::unavailableReason()) GTEST_SKIP() << *reason;
    buses.emplace();
  }
  std::optional<PrivateBuses> buses;
};

TEST_F(PrivateBusesTest, StartsEmptyAndIsolatedFromTheMachine) {
  // Constructing PrivateBuses has pointed this process's own environment at the private buses, so
  // clients that look up the bus there reach these and not the machine's.
  EXPECT_EQ(env("DBUS_SYSTEM_BUS_ADDRESS"), buses->systemBusAddress());
  EXPECT_EQ(env("DBUS_SESSION_BUS_ADDRESS"), buses->sessionBusAddress());
  EXPECT_NE(buses->systemBusAddress(), buses->sessionBusAddress());
  EXPECT_TRUE(buses->listInhibitors().empty());

  // logind lives in its own mount namespace, sees the test logind.conf and its own /run/systemd;
  // the machine's view is unchanged.
  const std::string root = "/proc/" + std::to_string(buses->logindPid()) + "/root";
  // These links name the mount namespace by its inode number, so different targets mean different
  // namespaces.
  EXPECT_NE(
      std::filesystem::read_symlink("/proc/self/ns/mnt"),
      std::filesystem::read_symlink("/proc/" + std::to_string(buses->logindPid()) + "/ns/mnt"));
  // A path under /proc/<pid>/root is resolved as that process sees it, so this reads the file
  // mounted for logind and not the machine's.
  const std::string seenConf = readFile(root + "/etc/systemd/logind.conf");
  EXPECT_NE(seenConf.find("NAutoVTs=0"), std::string::npos) << seenConf;
  EXPECT_NE(seenConf.find("ReserveVT=0"), std::string::npos) << seenConf;
  EXPECT_EQ(readFile("/etc/systemd/logind.conf").find("only systemd-logind's private"),
            std::string::npos);
  struct stat ours {};
  struct stat theirs {};
  ASSERT_EQ(::stat("/run/systemd", &ours), 0);
  ASSERT_EQ(::stat((root + "/run/systemd").c_str(), &theirs), 0);
  // Different device numbers show that logind's /run/systemd is a separate mount, not the same
  // directory seen by another path.
  EXPECT_NE(ours.st_dev, theirs.st_dev);
  EXPECT_TRUE(
      std::filesystem::exists(root + "/run/systemd/seats/seat0"));  // logind writes its state there
}

TEST_F(PrivateBusesTest, HeldInhibitorsAreListedUntilKilledOrReleased) {
  std::optional<HeldInhibitor> idle(std::in_place, "idle", "Tester", "testing", "block");
  // Held means granted: no waiting needed before the first look.
  auto list = buses->listInhibitors();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].what, "idle");
  EXPECT_EQ(list[0].who, "Tester");
  EXPECT_EQ(list[0].why, "testing");
  EXPECT_EQ(list[0].mode, "block");
  EXPECT_EQ(list[0].uid, ::geteuid());
  // logind reports the process that asked for the lock, so this ties the entry to the helper
  // behind idle and not to the test itself.
  EXPECT_EQ(static_cast<pid_t>(list[0].pid), idle->pid());

  HeldInhibitor delay("sleep:shutdown", "Second", "delaying", "delay");
  list = buses->listInhibitors();
  ASSERT_EQ(list.size(), 2u);
  // Looked up by name, so the test does not depend on the order in which logind lists the two
  // locks.
  const Inhibitor* second = findWho(list, "Second");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(categories(second->what), (std::set<std::string>{"sleep", "shutdown"}));
  EXPECT_EQ(second->why, "delaying");
  EXPECT_EQ(second->mode, "delay");
  EXPECT_EQ(static_cast<pid_t>(second->pid), delay.pid());

  // logind's lock files went to its private /run/systemd only.
  const std::string inhibitDir =
      "/proc/" + std::to_string(buses->logindPid()) + "/root/run/systemd/inhibit";
  ASSERT_TRUE(std::filesystem::is_directory(inhibitDir));
  EXPECT_FALSE(std::filesystem::is_empty(inhibitDir));

  idle->kill();
  // The lock ends with the process that held it, but logind notices this in its own time, so the
  // test waits before it lists again.
  EXPECT_TRUE(buses->waitForInhibitors([](const auto& l) { return !findWho(l, "Tester"); }));
  list = buses->listInhibitors();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].who, "Second");

  delay.release();
  EXPECT_TRUE(buses->waitForInhibitors([](const auto& l) { return l.empty(); }));
}

TEST_F(PrivateBusesTest, WaitForInhibitorsWakesOnLogindSignalsAndHonoursItsDeadline) {
  // The lock is taken from inside the first check, after the harness subscribed and after it
  // listed an empty set, so only logind's PropertiesChanged can make the wait succeed.
  std::optional<HeldInhibitor> late;
  // Counts the predicate's calls. The first call sees the old state, changes it and returns false;
  // a later call has to see the change. At least two calls therefore prove that the wait looked
  // again after it began.
  int checks = 0;
  EXPECT_TRUE(buses->waitForInhibitors([&](const auto& l) {
    if (checks++ > 0) return findWho(l, "Late") != nullptr;
    EXPECT_TRUE(l.empty());
    late.emplace("idle", "Late", "arrives during the wait", "block");
    return false;
  }));
  EXPECT_GE(checks, 2);

  // The same pattern for the other direction: the lock is present at the first look and is removed
  // from inside it.
  checks = 0;
  EXPECT_TRUE(buses->waitForInhibitors([&](const auto& l) {
    if (checks++ > 0) return findWho(l, "Late") == nullptr;
    EXPECT_NE(findWho(l, "Late"), nullptr);
    late->kill();
    return false;
  }));
  EXPECT_GE(checks, 2);

  const auto start = Clock::now();
  // The predicate cannot become true, so the deadline alone ends the wait. The lower bound is
  // exact, while the upper one leaves room for a slow machine.
  EXPECT_FALSE(buses->waitForInhibitors([](const auto&) { return false; }, 300ms));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

TEST_F(PrivateBusesTest, WaitsForSessionBusNames) {
  const auto start = Clock::now();
  EXPECT_FALSE(buses->waitForSessionName("org.tarnwick.NobodyOwnsThis", 200ms));
  EXPECT_GE(Clock::now() - start, 200ms);

  // sd_bus_open_user follows DBUS_SESSION_BUS_ADDRESS, as the product's code will.
  sd_bus* raw = nullptr;
  ASSERT_GE(sd_bus_open_user(&raw), 0);
  // Owns the connection from here on, also when an assertion leaves the test early; raw stays
  // usable as a plain pointer.
  std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus(raw, &sd_bus_flush_close_unref);
  ASSERT_GE(sd_bus_request_name(raw, "org.tarnwick.HarnessSelfTest", 0), 0);
  // The name is already owned when this wait begins, so the wait must look at the present owner
  // and not just listen for a change.
  EXPECT_TRUE(buses->waitForSessionName("org.tarnwick.HarnessSelfTest", 5s));
}

TEST(PrivateBusesSequence, EachInstanceIsFreshAndCleansUp) {
  if (auto reason = PrivateBuses::unavailableReason()) GTEST_SKIP() << *reason;
  const auto systemBefore = env("DBUS_SYSTEM_BUS_ADDRESS");
  const auto sessionBefore = env("DBUS_SESSION_BUS_ADDRESS");

  // Copied out of the inner scope, because they are compared after the first instance is gone.
  std::string firstAddress;
  std::string firstDir;
  pid_t firstLogind = 0;
  {
    PrivateBuses first;
    firstAddress = first.systemBusAddress();
    firstDir = first.directory();
    firstLogind = first.logindPid();
    HeldInhibitor held("idle", "Leftover", "must not survive", "block");
    EXPECT_EQ(first.listInhibitors().size(), 1u);
  }
  EXPECT_EQ(env("DBUS_SYSTEM_BUS_ADDRESS"), systemBefore);
  EXPECT_EQ(env("DBUS_SESSION_BUS_ADDRESS"), sessionBefore);
  EXPECT_FALSE(std::filesystem::exists(firstDir));
  // Signal 0 sends nothing and just probes for the pid. A zombie would still answer, so failure
  // here needs the process to have been waited for.
  EXPECT_NE(::kill(firstLogind, 0), 0);  // reaped, not just signalled

  PrivateBuses second;
  EXPECT_NE(second.systemBusAddress(), firstAddress);
  EXPECT_TRUE(second.listInhibitors().empty());
}

TEST(PrivateBusesSequence, ASeededSessionHoldsWhatStartsInItAndGoesWithIt) {
  const tarnwick::testing::PrivateBusesOptions options{tarnwick::testing::SeededSession{}};
  // Asked with the same options that the instance is built with, so the answer covers the seeded
  // session as well.
  if (auto reason = PrivateBuses::unavailableReason(options)) GTEST_SKIP() << *reason;
  std::string cgroup;
  pid_t stray = 0;
  {
    PrivateBuses buses(options);
    cgroup = buses.sessionCgroup();
    ASSERT_TRUE(std::filesystem::is_directory(cgroup)) << cgroup;
    // The test process itself stays outside the session, so what is found inside it was put there
    // by inSession.
    EXPECT_FALSE(buses.sessionOf(::getpid()));

    // In the session from its first instruction, with its own pid; and a process of its own that
    // leaves its process group, which nobody but the session's end stops.
    Subprocess inside(buses.inSession({"sh", "-c",
                                       "setsid sleep 1000 </dev/null >/dev/null 2>&1 & echo $!; "
                                       "echo $$; exec cat"}));
    std::string line;
    ASSERT_TRUE(inside.waitForStdoutLine(line, 10s)) << inside.stderrText();
    // The first line is $!, the background job. It is not a process group leader here, so setsid
    // does not fork and sleep keeps this pid.
    stray = std::stoi(line);
    ASSERT_TRUE(inside.waitForStdoutLine(line, 10s));
    // The second line is the shell's own $$. Its match with pid() shows that inSession adds no
    // extra parent process, and exec cat then keeps that pid alive for the lookup below.
    EXPECT_EQ(std::stoi(line), inside.pid());
    const auto session = buses.sessionOf(inside.pid());
    ASSERT_TRUE(session);
    EXPECT_EQ(session->id, buses.sessionId());
    EXPECT_EQ(session->seat, "seat0");
    EXPECT_TRUE(session->active);
    EXPECT_NE(readFile(cgroup + "/cgroup.procs").find(std::to_string(stray)), std::string::npos);
  }
  // Leaving the scope has ended the session. A cgroup directory can be removed only once no live
  // process is left in it, so the stray sleep has been stopped too.
  EXPECT_FALSE(std::filesystem::exists(cgroup));
  ::waitpid(stray, nullptr, 0);  // the test process reaps its orphans
  EXPECT_NE(::kill(stray, 0), 0);
}

TEST(Subprocess, CollectsOutputEnvironmentAndExitStatus) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): single-threaded test
  ASSERT_EQ(::setenv("TARNWICK_HARNESS_DROPPED", "present", 1), 0);
  // The variable is set in the test process, so "unset" shows that the option removed it:
  // ${NAME-unset} prints the substitute for an unset variable, but not for an empty one.
  Subprocess p({"sh", "-c",
                "echo one; echo two >&2; echo \"$TARNWICK_HARNESS_X\"; "
                "echo \"${TARNWICK_HARNESS_DROPPED-unset}\"; exit 3"},
               {{"TARNWICK_HARNESS_X", "overridden"}},
               SubprocessOptions{{}, {"TARNWICK_HARNESS_DROPPED"}});
  ::unsetenv("TARNWICK_HARNESS_DROPPED");  // NOLINT(concurrency-mt-unsafe)
  std::string line;
  ASSERT_TRUE(p.waitForStdoutLine(line, 5s));
  EXPECT_EQ(line, "one");
  ASSERT_TRUE(p.waitForStdoutLine(line, 5s));
  EXPECT_EQ(line, "overridden");
  ASSERT_TRUE(p.waitForStdoutLine(line, 5s));
  EXPECT_EQ(line, "unset");
  EXPECT_FALSE(p.waitForStdoutLine(line, 5s));  // EOF, no more lines
  EXPECT_EQ(p.waitExit(5s), 3);
  // Reading line by line does not use up the text: the whole output is still there afterwards,
  // with standard error kept apart.
  EXPECT_EQ(p.stdoutText(), "one\noverridden\nunset\n");
  EXPECT_EQ(p.stderrText(), "two\n");
}

TEST(Subprocess, WaitExitHonoursItsDeadlineAndSignalsWork) {
  Subprocess p({"sleep", "100"});
  const auto start = Clock::now();
  // A missed deadline gives nullopt and leaves the process running, so the signal below still has
  // a target.
  EXPECT_EQ(p.waitExit(100ms), std::nullopt);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 2s);
  p.signal(SIGTERM);
  // Death by a signal is reported as a shell would do it, as 128 plus the signal number: 128 + 15
  // = 143 for SIGTERM.
  EXPECT_EQ(p.waitExit(5s), 128 + SIGTERM);
}

TEST(Subprocess, DrainsLargeOutputAndKeepsStrayFdsOut) {
  std::array<int, 2> stray{};
  ASSERT_EQ(::pipe(stray.data()), 0);  // deliberately without O_CLOEXEC
  // A million bytes is far more than a pipe holds by default, so the child can finish only if its
  // output is read while it runs. The shell then looks among its own descriptors for the number of
  // the stray write end.
  Subprocess p({"sh", "-c",
                "head -c 1000000 /dev/zero; test -e /proc/$$/fd/" + std::to_string(stray[1]) +
                    " && echo leaked >&2 || echo clean >&2"});
  ::close(stray[0]);
  ::close(stray[1]);
  EXPECT_EQ(p.waitExit(10s), 0);  // would time out if a full pipe blocked the child
  EXPECT_EQ(p.stdoutText().size(), 1000000u);
  EXPECT_EQ(p.stderrText(), "clean\n");
}

TEST(Subprocess, MissingProgramThrows) {
  // A program that cannot be started is reported by the constructor itself, not later through an
  // exit status.
  EXPECT_THROW(Subprocess({"tarnwick-no-such-program"}), std::runtime_error);
}

}  // namespace
