// SPDX-License-Identifier: GPL-3.0-or-later

// The program under test, and its command line, run as a person or a keyboard shortcut runs it
// in the session of the test (its session bus is the test's).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/tests/support/subprocess.hpp"

namespace tarnwick::testing {

// The program under test: the build's own, or the one TARNWICK_PROGRAM names.
inline std::string program() {
  const char* other = std::getenv("TARNWICK_PROGRAM");  // NOLINT(concurrency-mt-unsafe)
  return other != nullptr && *other != '\0' ? other : TARNWICK_BINARY;
}

struct CommandRun {
  int status = -1;  // -1: it did not end within ten seconds
  std::string out;
  std::string err;
};

inline CommandRun runCommandLine(std::vector<std::string> options, Subprocess::Env env = {}) {
  options.insert(options.begin(), program());
  // English, unless the test gives a language of its own.
  if (std::none_of(env.begin(), env.end(),
                   [](const auto& entry) { return entry.first == "LANG"; })) {
    env.emplace_back("LANG", "C.UTF-8");
  }
  Subprocess cli(options, env);
  CommandRun ran;
  ran.status = cli.waitExit(std::chrono::seconds(10)).value_or(-1);
  ran.out = cli.stdoutText();
  ran.err = cli.stderrText();
  return ran;
}

}  // namespace tarnwick::testing
