// SPDX-License-Identifier: GPL-3.0-or-later

#include "engine/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick {
namespace {

// Checks the repair and the yes-or-no check against the same kinds of bad input, where the number
// of replacements matters as much as their presence.
TEST(ValidUtf8, ReplacesWhatSdBusRefuses) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  // The count follows how far the decoder moves. C0 cannot lead, so it is skipped alone and the AF
  // after it is a stray, which gives two; E0 80 AF is read as a whole three-byte sequence before
  // it is refused, which gives one.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\x80z", "a" + r + "z"},                // stray continuation byte
      {"a\xE2\x82z", "a" + r + "z"},            // cut short
      {"\xE2\x82", r},                          // cut short at the end
      {"\xC0\xAF", r + r},                      // never a lead byte
      {"\xE0\x80\xAF", r},                      // overlong
      {"\xED\xA0\x80", r},                      // surrogate
      {"\xF4\x90\x80\x80", r},                  // past U+10FFFF
      {"\xEF\xBF\xBE\xEF\xB7\x90", r + r},      // noncharacters
      {std::string("a\0b", 3), "a" + r + "b"},  // NUL
      {"\xF0\x9F\x98", r},
  };
  for (const auto& c : cases) EXPECT_EQ(validUtf8(c.in), c.out) << c.in;
}

TEST(ValidUtf8, IsWhatSdBusTakes) {
  for (const char* good : {"", "plain", "caf\xC3\xA9 \xF0\x9F\x98\x80"}) {
    EXPECT_TRUE(isValidUtf8(good)) << good;
  }
  for (const char* bad : {"a\x80", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\xEF\xBF\xBE"}) {
    EXPECT_FALSE(isValidUtf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace tarnwick
