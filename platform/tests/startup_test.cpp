// SPDX-License-Identifier: GPL-3.0-or-later

// The built program, started as a user's session starts it, against the real logind.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/tests/support/private_buses.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::Inhibitor;
using testing::PrivateBuses;
using testing::Subprocess;
using Inhibitors = std::vector<Inhibitor>;

// Runs the built program as a child process on private buses and judges it from outside: by the
// locks logind lists, its output, its exit status and its settings file. A test writes the
// settings before start(), since the program reads them at launch, then waits until a lock or bus
// name shows that the launch has got that far, and only then sends signals or compares. The
// fixture is made anew for each test, so no buses or settings carry over.
class TheProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from here and the test body does not run, so buses() is not reached while
    // buses_ is still empty.
    if (auto reason = PrivateBuses::unavailableReason()) GTEST_SKIP() << *reason;
    buses_.emplace();
    config_ = buses_->directory() + "/config";
  }

  PrivateBuses& buses() { return *buses_; }

  void writeSettings(const std::string& text) {
    std::filesystem::create_directories(config_ + "/tarnwick");
    // The temporary stream replaces the old contents and closes at the end of the statement, so a
    // program started next reads the whole text.
    std::ofstream(settingsPath()) << text;
  }
  std::string settingsPath() const { return config_ + "/tarnwick/tarnwick.conf"; }
  std::string readSettings() const {
    // A file that is missing reads as an empty string.
    std::ifstream in(settingsPath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The program, with `extra` in its environment and TARNWICK_DEBUG only when `extra` has it.
  std::unique_ptr<Subprocess> start(const Subprocess::Env& extra = {}) {
    Subprocess::Env env{{"XDG_CONFIG_HOME", config_}, {"LANG", "C.UTF-8"}};
    env.insert(env.end(), extra.begin(), extra.end());
    return std::make_unique<Subprocess>(std::vector<std::string>{TARNWICK_BINARY}, env,
                                        testing::SubprocessOptions{{}, {"TARNWICK_DEBUG"}});
  }

  static auto heldBy(pid_t pid) {
    // The pid is captured by value, so the predicate can be handed to waitForInhibitors or called
    // directly on a list.
    return [pid](const Inhibitors& list) {
      return std::any_of(list.begin(), list.end(), [pid](const Inhibitor& i) {
        return i.pid == static_cast<std::uint32_t>(pid);
      });
    };
  }

 private:
  // Optional, because the buses may only be started once SetUp knows that they are available.
  std::optional<PrivateBuses> buses_;
  std::string config_;
};

TEST_F(TheProgram, RestoresPreventionAndPrintsOnlyTheModeLine) {
  writeSettings("[Tarnwick]\nenabled=true\nmode=Prevent Display Sleep\n");
  auto tarnwick = start();
  ASSERT_TRUE(buses().waitForInhibitors(heldBy(tarnwick->pid()))) << tarnwick->stderrText();
  const auto list = buses().listInhibitors();
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list[0].what, "idle");
  EXPECT_EQ(list[0].why, "Tarnwick: Prevent Display Sleep");

  tarnwick->signal(SIGTERM);
  EXPECT_EQ(tarnwick->waitExit(10s), 0);
  // Compared after the exit, when the output is complete; any further line would fail the test.
  EXPECT_EQ(tarnwick->stdoutText(), "Setting sleep to Prevent Display Sleep\n");
  EXPECT_TRUE(buses().waitForInhibitors([](const Inhibitors& l) { return l.empty(); }));
}

TEST_F(TheProgram, StartsIdleWithoutSettings) {
  auto tarnwick = start();
  // No lock is expected here, so the bus name is the sign that the program is up.
  ASSERT_TRUE(buses().waitForSessionName("org.tarnwick.Tarnwick")) << tarnwick->stderrText();
  // A termination signal is handled by the main loop, so only after the launch has run.
  tarnwick->signal(SIGTERM);
  EXPECT_EQ(tarnwick->waitExit(10s), 0);
  EXPECT_EQ(tarnwick->stdoutText(), "");
  EXPECT_TRUE(buses().listInhibitors().empty());
  EXPECT_FALSE(std::filesystem::exists(settingsPath()));
}

TEST_F(TheProgram, LeavesNoLockWhenKilled) {
  writeSettings("[Tarnwick]\nenabled=yes\nmode=Prevent Idle Sleep\n");
  auto tarnwick = start();
  // Without this wait the kill could come before the lock was taken, and the empty list below
  // would prove nothing.
  ASSERT_TRUE(buses().waitForInhibitors(heldBy(tarnwick->pid()))) << tarnwick->stderrText();
  tarnwick->signal(SIGKILL);
  // SIGKILL leaves the program no chance to clean up, so the lock can only go because the kernel
  // closes its descriptors. The status is not 0 then, so only the fact of the exit is checked.
  EXPECT_TRUE(tarnwick->waitExit(10s).has_value());
  EXPECT_TRUE(buses().waitForInhibitors([](const Inhibitors& l) { return l.empty(); }));
}

TEST_F(TheProgram, RunsOncePerSession) {
  // The comment line at the end would show a rewrite of the file even if the values stayed the
  // same.
  const std::string settings = "[Tarnwick]\nenabled=true\nmode=Prevent Idle Sleep\n# mine\n";
  writeSettings(settings);
  auto first = start();
  ASSERT_TRUE(buses().waitForInhibitors(heldBy(first->pid()))) << first->stderrText();
  // A held lock does not prove that the name is owned too, so both are awaited before the second
  // start.
  ASSERT_TRUE(buses().waitForSessionName("org.tarnwick.Tarnwick"));

  auto second = start();
  EXPECT_EQ(second->waitExit(10s), 0);
  EXPECT_EQ(second->stdoutText(), "");
  EXPECT_NE(second->stderrText().find("already running"), std::string::npos)
      << second->stderrText();
  EXPECT_FALSE(heldBy(second->pid())(buses().listInhibitors()));
  EXPECT_EQ(buses().listInhibitors().size(), 1U);
  EXPECT_EQ(readSettings(), settings);
}

// Under TARNWICK_DEBUG=1 the program says on standard error what happens on the bus, here the
// lock it takes and lets go and the readings of logind's list; without it, not a word of that,
// and standard output is the same either way.
TEST_F(TheProgram, SaysWhatHappensOnTheBusOnStandardErrorOnlyUnderTheDebugVariable) {
  writeSettings("[Tarnwick]\nenabled=true\nmode=Prevent Display Sleep\n");
  std::vector<std::string> said;
  for (const bool debug : {true, false}) {
    SCOPED_TRACE(debug ? "TARNWICK_DEBUG=1" : "no TARNWICK_DEBUG");
    auto tarnwick = start(debug ? Subprocess::Env{{"TARNWICK_DEBUG", "1"}} : Subprocess::Env{});
    ASSERT_TRUE(buses().waitForInhibitors(heldBy(tarnwick->pid()))) << tarnwick->stderrText();
    if (debug) {
      EXPECT_TRUE(tarnwick->waitForStderr("tarnwick: debug: lock 1 taken: idle\n", 10s))
          << tarnwick->stderrText();
      EXPECT_TRUE(tarnwick->waitForStderr("tarnwick: debug: reading logind's inhibitors\n", 10s))
          << tarnwick->stderrText();
      EXPECT_TRUE(tarnwick->waitForStderr("tarnwick: debug: logind's inhibitors read\n", 10s))
          << tarnwick->stderrText();
    }
    // The first process has had no signal yet, so its lock goes because of this second,
    // short-lived run.
    Subprocess off({TARNWICK_BINARY, "--off"}, {{"LANG", "C.UTF-8"}});
    EXPECT_EQ(off.waitExit(10s), 0) << off.stderrText();
    EXPECT_TRUE(buses().waitForInhibitors([](const Inhibitors& l) { return l.empty(); }));
    if (debug) {
      EXPECT_TRUE(
          tarnwick->waitForStderr("tarnwick: debug: lock 1 let go: its descriptor closed\n", 10s))
          << tarnwick->stderrText();
    }
    tarnwick->signal(SIGTERM);
    EXPECT_EQ(tarnwick->waitExit(10s), 0);
    if (!debug) {
      // Checked after the exit, so that nothing written during shutdown escapes the search.
      EXPECT_EQ(tarnwick->stderrText().find("debug"), std::string::npos) << tarnwick->stderrText();
    }
    said.push_back(tarnwick->stdoutText());
    // Gives the next pass the same enabled settings, whatever this one left in the file; without a
    // lock to restore, its first wait would fail.
    writeSettings("[Tarnwick]\nenabled=true\nmode=Prevent Display Sleep\n");
  }
  // Fatal on a mismatch, because the lines below index both entries.
  ASSERT_EQ(said.size(), 2U);
  EXPECT_EQ(said[0], said[1]);
  EXPECT_EQ(said[0], "Setting sleep to Prevent Display Sleep\ndisabling sleep mode\n");
}

}  // namespace
}  // namespace tarnwick
