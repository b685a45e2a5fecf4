// SPDX-License-Identifier: GPL-3.0-or-later

// The built program where it cannot run in a desktop session: its options, and a console or ssh
// without a session bus. Nothing here reaches a bus, so any user may run it.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/tests/support/files.hpp"
#include "platform/tests/support/subprocess.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::Subprocess;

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
