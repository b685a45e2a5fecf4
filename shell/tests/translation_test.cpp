// SPDX-License-Identifier: GPL-3.0-or-later

// Filling a translated sentence's placeholders.

#include "shell/translation.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick {
namespace {

// Compares what fill returns with exact strings, for placeholders in sequence, by number, without
// a word and malformed, then checks the English fallback of tr and trn.
TEST(AFilledSentence, TakesItsWordsInOrderOrByNumber) {
  const struct {
    const char* pattern;
    std::string filled;
  } cases[] = {
      {"Keeping the display awake while %s runs", "Keeping the display awake while make runs"},
      {"%2$s, then %1$s", "4 %, then make"},
      {"100%% of %s", "100% of make"},
      {"%s and %s and %s", "make and 4 % and "},
      {"%9$s|%0$s|%x|%", "|%0$s|%x|%"},
      {"%1$s%1$s", "makemake"},
  };
  // With two words given, %9$s yields nothing, while %0$s stays as written because numbers start
  // at 1.
  for (const auto& c : cases) EXPECT_EQ(fill(c.pattern, {"make", "4 %"}), c.filled) << c.pattern;
  // A word is never read as a pattern.
  EXPECT_EQ(fill("while %s runs", {"%s%1$s%%"}), "while %s%1$s%% runs");
}

TEST(ATranslation, IsTheEnglishTextWithoutACatalogue) {
  EXPECT_STREQ(tr("Prevent Sleep"), "Prevent Sleep");
  // Without a catalogue, gettext takes the first form for a count of 1 and the second otherwise.
  EXPECT_STREQ(trn("%s lock", "%s locks", 1), "%s lock");
  EXPECT_STREQ(trn("%s lock", "%s locks", 2), "%s locks");
}

}  // namespace
}  // namespace tarnwick
