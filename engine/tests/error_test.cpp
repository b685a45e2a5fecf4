// SPDX-License-Identifier: GPL-3.0-or-later

#include "engine/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace tarnwick {
namespace {

// Compares Error::describe with the expected text for errors built from an errno, from a peer's
// reply, or from both. The parts are joined by colons in a fixed order, and the peer's words go in
// parentheses only when a name precedes them.
TEST(Error, DescribesWhatFailedThenThePeersNameAndWordsThenTheErrno) {
  const struct {
    const char* name;
    Error error;
    std::string described;
  } cases[] = {
      {"an errno", errnoError(-ENOENT, "opening the file"),
       "opening the file: No such file or directory"},
      {"a peer's error with its words",
       Error{0, "org.freedesktop.DBus.Error.AccessDenied", "Inhibit", "Permission denied"},
       "Inhibit: org.freedesktop.DBus.Error.AccessDenied (Permission denied)"},
      {"a peer's error without words", Error{0, "org.freedesktop.DBus.Error.NoReply", "Inhibit"},
       "Inhibit: org.freedesktop.DBus.Error.NoReply"},
      {"words without a name", Error{0, {}, "Inhibit", "the peer said no"},
       "Inhibit: the peer said no"},
      {"nothing but the errno", errnoError(-EIO, ""), "Input/output error"},
      {"everything", Error{-EACCES, "org.example.Error.Denied", "asking", "no"},
       "asking: org.example.Error.Denied (no): Permission denied"},
  };
  // An absent part takes its separator with it: an empty action with -EIO gives only "Input/output
  // error", and an errno of 0 adds nothing at the end.
  for (const auto& c : cases) EXPECT_EQ(c.error.describe(), c.described) << c.name;
}

}  // namespace
}  // namespace tarnwick
