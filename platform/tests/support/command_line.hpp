// The program's command line, run as a person or a keyboard shortcut runs it in the session of
// the test (its session bus is the test's).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/tests/support/subprocess.hpp"

namespace tarnwick::testing {

struct CommandRun {
  int status = -1;  // -1: it did not end within ten seconds
  std::string out;
  std::string err;
};

inline CommandRun runCommandLine(std::vector<std::string> options, Subprocess::Env env = {}) {
  options.insert(options.begin(), TARNWICK_BINARY);
  env.emplace_back("LANG", "C.UTF-8");
  Subprocess cli(options, env);
  CommandRun ran;
  ran.status = cli.waitExit(std::chrono::seconds(10)).value_or(-1);
  ran.out = cli.stdoutText();
  ran.err = cli.stderrText();
  return ran;
}

}  // namespace tarnwick::testing
