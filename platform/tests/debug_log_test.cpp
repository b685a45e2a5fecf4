// SPDX-License-Identifier: GPL-3.0-or-later

// The debug log's lines, written to a file of the test's instead of standard error.

#include "platform/bus/debug_log.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace tarnwick {
namespace {

// Runs a debug log against a temporary file and reads the file back, first with the log off and
// then with it on. The text is handed over as a callable that counts its calls, so the test sees
// both what was written and whether the text was built at all.
struct FileClose {
  void operator()(std::FILE* file) const { (void)std::fclose(file); }
};

std::string contents(std::FILE* file) {
  std::rewind(file);
  std::string text;
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file))
    text.push_back(static_cast<char>(c));
  return text;
}

TEST(DebugLog, WritesEachLineWhenOnAndBuildsNothingWhenOff) {
  const std::unique_ptr<std::FILE, FileClose> file(std::tmpfile());
  ASSERT_NE(file, nullptr);
  int built = 0;
  const auto words = [&built] {
    ++built;
    return "lock " + std::to_string(built) + " taken: idle";
  };

  const DebugLog off(false, file.get());
  EXPECT_FALSE(off.on());
  off.say(words);
  EXPECT_EQ(built, 0);
  EXPECT_EQ(contents(file.get()), "");

  const DebugLog on(true, file.get());
  EXPECT_TRUE(on.on());
  on.say(words);
  on.say([] { return "reading logind's inhibitors"; });
  // Still 1: the second line comes from a lambda of its own that does not count.
  EXPECT_EQ(built, 1);
  EXPECT_EQ(contents(file.get()),
            "tarnwick: debug: lock 1 taken: idle\n"
            "tarnwick: debug: reading logind's inhibitors\n");
}

}  // namespace
}  // namespace tarnwick
