// The built program, started as a user's session starts it, against the real logind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/tests/support/files.hpp"
#include "platform/tests/support/private_buses.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::Inhibitor;
using testing::PrivateBuses;
using testing::Subprocess;
using Inhibitors = std::vector<Inhibitor>;

class TheProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = PrivateBuses::unavailableReason()) GTEST_SKIP() << *reason;
    buses_.emplace();
    config_ = buses_->directory() + "/config";
  }

  PrivateBuses& buses() { return *buses_; }

  void writeSettings(const std::string& text) {
    std::filesystem::create_directories(config_ + "/tarnwick");
    std::ofstream(settingsPath()) << text;
  }
  std::string settingsPath() const { return config_ + "/tarnwick/tarnwick.conf"; }
  std::string readSettings() const {
    std::ifstream in(settingsPath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::unique_ptr<Subprocess> start() {
    return std::make_unique<Subprocess>(
        std::vector<std::string>{TARNWICK_BINARY},
        Subprocess::Env{{"XDG_CONFIG_HOME", config_}, {"LANG", "C.UTF-8"}});
  }

  static auto heldBy(pid_t pid) {
    return [pid](const Inhibitors& list) {
      return std::any_of(list.begin(), list.end(), [pid](const Inhibitor& i) {
        return i.pid == static_cast<std::uint32_t>(pid);
      });
    };
  }

 private:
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
  EXPECT_EQ(tarnwick->stdoutText(), "Setting sleep to Prevent Display Sleep\n");
  EXPECT_TRUE(buses().waitForInhibitors([](const Inhibitors& l) { return l.empty(); }));
}

TEST_F(TheProgram, StartsIdleWithoutSettings) {
  auto tarnwick = start();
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
  ASSERT_TRUE(buses().waitForInhibitors(heldBy(tarnwick->pid()))) << tarnwick->stderrText();
  tarnwick->signal(SIGKILL);
  EXPECT_TRUE(tarnwick->waitExit(10s).has_value());
  EXPECT_TRUE(buses().waitForInhibitors([](const Inhibitors& l) { return l.empty(); }));
}

TEST_F(TheProgram, RunsOncePerSession) {
  const std::string settings = "[Tarnwick]\nenabled=true\nmode=Prevent Idle Sleep\n# mine\n";
  writeSettings(settings);
  auto first = start();
  ASSERT_TRUE(buses().waitForInhibitors(heldBy(first->pid()))) << first->stderrText();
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

TEST(TheCommandLine, KnowsHelpAndVersionAndNothingElse) {
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string out;  // the start of standard output
    std::string err;  // part of standard error
  } cases[] = {
      {{"--version"}, 0, "Tarnwick " TARNWICK_VERSION "\n", ""},
      {{"--help"}, 0, "Usage: tarnwick [--help | --version]\n", ""},
      {{"-h"}, 0, "Usage: tarnwick", ""},
      {{"--verbose"}, 2, "", "unknown option '--verbose'"},
      {{"--help", "--version"}, 2, "", "one option at most"},
      {{"extra"}, 2, "", "unknown option 'extra'"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{TARNWICK_BINARY};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    Subprocess program(argv);
    program.closeStdin();
    EXPECT_EQ(program.waitExit(10s), c.status) << c.arguments[0];
    EXPECT_TRUE(program.stdoutText().starts_with(c.out)) << program.stdoutText();
    if (c.out.empty()) {
      EXPECT_EQ(program.stdoutText(), "");
    }
    EXPECT_NE(program.stderrText().find(c.err), std::string::npos) << program.stderrText();
  }
}

// Started from a console or over ssh there is no tray to show in and no way to turn it off:
// it says so in one line and ends, whatever the settings ask for.
TEST(OutsideADesktop, SaysWhatIsMissingAndEnds) {
  const testing::TempFolder temp;
  const std::string& folder = temp.string();
  std::filesystem::create_directories(folder + "/tarnwick");
  std::ofstream(folder + "/tarnwick/tarnwick.conf") << "[Tarnwick]\nenabled=true\n";
  // A socket nobody listens on any more.
  const std::string deaf = folder + "/bus";
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    deaf.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  const struct {
    Subprocess::Env env;
    std::string says;
  } cases[] = {
      {{}, "there is no desktop session here (no session bus)"},
      {{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + deaf}}, "the session bus does not answer"},
  };
  for (const auto& c : cases) {
    Subprocess::Env env = c.env;
    env.emplace_back("XDG_CONFIG_HOME", folder);
    Subprocess program({TARNWICK_BINARY}, env,
                       {{}, {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}});
    program.closeStdin();
    EXPECT_EQ(program.waitExit(10s), 1) << c.says;
    EXPECT_EQ(program.stdoutText(), "");
    const std::string& said = program.stderrText();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_NE(said.find("run tools/run --demo"), std::string::npos) << said;
  }
}

}  // namespace
}  // namespace tarnwick
