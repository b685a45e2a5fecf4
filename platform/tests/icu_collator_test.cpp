// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/applications/icu_collator.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tarnwick {
namespace {

TEST(AnIcuCollator, OrdersIgnoringCaseButNotAccents) {
  const IcuCollator collator("en_US.UTF-8");
  // The capital is on the later word here and on the earlier one below, so sorting capitals first
  // or last fails one of the two.
  EXPECT_LT(collator.compare("apple", "Banana"), 0);
  EXPECT_GT(collator.compare("banana", "Apple"), 0);
  EXPECT_EQ(collator.compare("Firefox", "firefox"), 0);
  EXPECT_LT(collator.compare("cote", "c\xC3\xB4te"), 0);  // secondary strength keeps accents
}

TEST(AnIcuCollator, FollowsTheLocalesRules) {
  // Swedish sorts å after z; English sorts it with a.
  EXPECT_GT(IcuCollator("sv_SE.UTF-8").compare("\xC3\xA5l", "zebra"), 0);
  // The same pair as above with the sign reversed, so a collator that ignored its locale would
  // fail one of them.
  EXPECT_LT(IcuCollator("en_GB.UTF-8").compare("\xC3\xA5l", "zebra"), 0);
}

TEST(AnIcuCollator, SurvivesAnyLocaleNameAndAnyBytes) {
  for (const char* locale : {"", "C", "POSIX", "C.UTF-8", "xx_YY", "de_DE@euro", "\xff\xfe", "@"}) {
    const IcuCollator collator(locale);
    // Byte order would put B (0x42) before a (0x61), so this fails if a locale name leads to plain
    // byte comparison.
    EXPECT_LT(collator.compare("a", "B"), 0) << locale;
    EXPECT_NE(collator.compare("\xff\xfe", "a"), 2) << locale;  // ill-formed text does not throw
  }
}

TEST(AnIcuCollator, GivesCanonicallyEquivalentTextsOneKey) {
  const IcuCollator collator("en_US.UTF-8");
  // The left text ends in e plus the combining acute U+0301, the right in the single character
  // U+00E9.
  EXPECT_EQ(collator.canonical("Cafe\xCC\x81"), collator.canonical("Caf\xC3\xA9"));
  EXPECT_NE(collator.canonical("Cafe"), collator.canonical("Caf\xC3\xA9"));
  EXPECT_EQ(collator.canonical("plain"), "plain");
}

TEST(AnIcuCollator, TakesTheLocaleFromLcAllThenLcCollateThenLang) {
  using Env = std::map<std::string, std::string>;
  auto localeOf = [](const Env& env) {
    // A null pointer stands for an unset variable, as with getenv; other results point into env,
    // which outlives the call.
    return IcuCollator::userLocale([&env](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    });
  };
  EXPECT_EQ(localeOf({{"LC_ALL", "sv_SE"}, {"LC_COLLATE", "de_DE"}, {"LANG", "fr_FR"}}), "sv_SE");
  EXPECT_EQ(localeOf({{"LC_ALL", ""}, {"LC_COLLATE", "de_DE"}, {"LANG", "fr_FR"}}), "de_DE");
  EXPECT_EQ(localeOf({{"LANG", "fr_FR"}}), "fr_FR");
  EXPECT_EQ(localeOf({}), "");
}

}  // namespace
}  // namespace tarnwick
