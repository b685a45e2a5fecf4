// SPDX-License-Identifier: GPL-3.0-or-later

#include "engine/display_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick {
namespace {

// Runs displayText over a table of inputs and the lines expected from them, then over a long
// Japanese string. Blanks and line breaks fold to one space and are trimmed at the ends, while
// other control characters, direction marks and bytes that are not UTF-8 vanish without leaving a
// gap. Text with nothing visible gives an empty string.
TEST(DisplayText, IsOneShortLineOfWhatCanBeSeen) {
  // 48 characters is the most that stays whole. At 49, the first 47 stay and an ellipsis takes the
  // last place. Blanks are trimmed before counting, and a blank just before the cut goes too: 46
  // letters and " bcd" give 46 letters and the ellipsis.
  const std::string fortyEight(48, 'a');
  const struct {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain", "Video Player", "Video Player"},
      {"two spaces between words", "Video  Player", "Video Player"},
      {"a space at either end", " Video Player ", "Video Player"},
      {"DEL at the end", "Video Player\x7F", "Video Player"},
      {"line breaks and tabs", "Quit Tarnwick\nPrevent Sleep \xE2\x9C\x94\r\n\tx",
       "Quit Tarnwick Prevent Sleep \xE2\x9C\x94 x"},
      {"blanks trimmed and folded", "  a \xE2\x80\xA8\xC2\xA0 b\xE2\x80\xA9 ", "a b"},
      {"control characters", std::string("a\x01\x1B[31mb\x7F\xC2\x85") + "c\xC2\x9B" + "d",
       "a[31mb cd"},
      {"a NUL inside", std::string("a\0b", 3), "ab"},
      {"right-to-left override", "\xE2\x80\xAEtxt.exe", "txt.exe"},
      {"embeddings, isolates and marks",
       "\xE2\x80\xAA"
       "a\xE2\x80\xAC\xE2\x81\xA6"
       "b\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C\xEF\xBB\xBF"
       "c",
       "abc"},
      {"bytes that are not UTF-8",
       "a\xFF"
       "b\xC3"
       "c\xED\xA0\x80"
       "d\xF0\x9F\x98",
       "abcd"},
      {"other scripts and emoji kept", "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAC",
       "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAC"},
      {"nothing visible", " \t\n\xE2\x80\xAE ", ""},
      {"empty", "", ""},
      {"exactly the longest", fortyEight, fortyEight},
      {"exactly the longest with blanks after", fortyEight + "  \n", fortyEight},
      {"one character more", fortyEight + "b", std::string(47, 'a') + "\xE2\x80\xA6"},
      {"cut after a word", std::string(46, 'a') + " bcd", std::string(46, 'a') + "\xE2\x80\xA6"},
      {"a million characters", std::string(1'000'000, 'x'), std::string(47, 'x') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(displayText(c.text), c.shown) << c.name;
  }
  // Counted in characters, not bytes.
  std::string japanese;
  // Each character takes three bytes, so 300 bytes come in and 47 characters, or 141 bytes, stay
  // before the ellipsis.
  for (int i = 0; i < 100; ++i) japanese += "\xE6\x97\xA5";
  std::string cut;
  for (int i = 0; i < 47; ++i) cut += "\xE6\x97\xA5";
  EXPECT_EQ(displayText(japanese), cut + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace tarnwick
