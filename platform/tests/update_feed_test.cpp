// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/updates/update_feed.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick {
namespace {

// A version has at most eight numbers of at most 999999999 each, so 1000000000.0 and a ninth
// number are refused. Numbers are kept as values, which turns 01.4 into 1.4. The first hyphen
// starts the pre-release and later ones belong to it, as in 1.0-rc-1. Spaces, a leading v, build
// metadata and empty parts are refused, not skipped.
TEST(Version, ReadsDottedNumbersWithAPreRelease) {
  const struct {
    std::string text;
    std::optional<std::string> read;  // as written back; none when refused
  } cases[] = {
      {"1", "1"},
      {"1.4.0", "1.4.0"},
      {"01.4", "1.4"},
      {"2.0.0-beta.2", "2.0.0-beta.2"},
      {"1.0-rc-1", "1.0-rc-1"},
      {"999999999.1", "999999999.1"},
      {"1.2.3.4.5.6.7.8", "1.2.3.4.5.6.7.8"},
      {"", std::nullopt},
      {"v1.4", std::nullopt},
      {"1..4", std::nullopt},
      {"1.4.", std::nullopt},
      {".1", std::nullopt},
      {"1.-4", std::nullopt},
      {"1.4-", std::nullopt},
      {"1.4-beta..1", std::nullopt},
      {"1.4-bêta", std::nullopt},
      {"1.4+build", std::nullopt},
      {"1000000000.0", std::nullopt},
      {"1.2.3.4.5.6.7.8.9", std::nullopt},
      {" 1.4", std::nullopt},
      {std::string(65, '1'), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto version = Version::parse(c.text);
    // Comparing optionals covers both outcomes at once: a refused text must give none, and an
    // accepted one must be written back exactly as the table has it.
    EXPECT_EQ(version ? std::optional(version->text()) : std::nullopt, c.read) << c.text;
  }
}

// Numbers compare by value, so 1.2 comes before 1.10 and beta.2 before beta.11. Within a
// pre-release, a number comes before a word (alpha.1 before alpha.beta), and a shorter one before
// its own extension (alpha before alpha.1).
TEST(Version, OrdersReleasesAfterTheirPreReleases) {
  // Each comes before the next.
  const char* ordered[] = {"0.9",           "1.0.0-alpha",
                           "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",    "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1",
                           "1.0.0",         "1.0.1",
                           "1.2",           "1.10",
                           "2.0.0-beta.1",  "2"};
  // The bound is i + 1 because each step reads two neighbours: 14 versions make 13 pairs. A new
  // entry must therefore go in at its right place.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    const auto a = Version::parse(ordered[i]);
    const auto b = Version::parse(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    // Both directions are checked, and only the sign counts, so compare() is not tied to returning
    // exactly -1 or 1.
    EXPECT_LT(compare(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare(*b, *a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  EXPECT_EQ(compare(*Version::parse("1.4"), *Version::parse("1.4.0.0")), 0);
}

// Members may come in any order and unknown ones are ignored, but the version must be a string:
// the JSON number 1.4 counts as no version. The \n in the last https case is a JSON escape inside
// a raw string, so the line break appears only once the text is parsed. The 30000 nested brackets
// are balanced, yet must be refused as not valid.
TEST(UpdateFeed, ReadsTheVersionAndThePageAndRefusesAnythingElse) {
  const struct {
    std::string text;
    bool read;
    std::string message;  // part of the error
  } cases[] = {
      {R"({"version": "1.4.0", "page": "https://example.org/releases/1.4.0"})", true, ""},
      {R"({"page": "https://example.org/r", "version": "2.0-beta.1", "notes": [1, {}]})", true, ""},
      {"", false, "not valid"},
      {"{", false, "not valid"},
      {R"(["1.4.0"])", false, "not valid"},
      {R"({"version": "1.4.0", "page": "https://example.org"} trailing)", false, "not valid"},
      {R"({"page": "https://example.org"})", false, "no version"},
      {R"({"version": 1.4, "page": "https://example.org"})", false, "no version"},
      {R"({"version": "latest", "page": "https://example.org"})", false, "makes no sense"},
      {R"({"version": "99999999999", "page": "https://example.org"})", false, "makes no sense"},
      {R"({"version": "1.4.0"})", false, "no page"},
      {R"({"version": "1.4.0", "page": null})", false, "no page"},
      {R"({"version": "1.4.0", "page": "http://example.org/r"})", false, "https"},
      {R"({"version": "1.4.0", "page": "file:///etc/passwd"})", false, "https"},
      {R"({"version": "1.4.0", "page": "javascript:void"})", false, "https"},
      {R"({"version": "1.4.0", "page": "https://"})", false, "https"},
      {R"({"version": "1.4.0", "page": "https://example.org/a b"})", false, "https"},
      {R"({"version": "1.4.0", "page": "https://example.org/\n"})", false, "https"},
      {std::string(30000, '[') + std::string(30000, ']'), false, "not valid"},
      {R"({"version": "1.4.0", "page": "https://example.org", "x": ")" +
           std::string(UpdateFeed::kMaxSize, 'x') + "\"}",
       false, "too large"},
      {"{\"version\": \"1.4\xff\", \"page\": \"https://example.org\"}", false, ""},
  };
  for (const auto& c : cases) {
    const auto feed = UpdateFeed::parse(c.text);
    // Only the first 80 characters are printed, as some texts run to tens of thousands.
    EXPECT_EQ(feed.ok(), c.read) << c.text.substr(0, 80);
    if (!feed.ok()) {
      EXPECT_NE(feed.error().message.find(c.message), std::string::npos)
          << c.text.substr(0, 80) << ": " << feed.error().message;
    }
  }
  // The table checks only whether a text is accepted; here the values read from it are compared.
  const auto feed = UpdateFeed::parse(R"({"version": "1.4.0", "page": "https://example.org/r"})");
  ASSERT_TRUE(feed.ok());
  EXPECT_EQ(feed->version.text(), "1.4.0");
  EXPECT_EQ(feed->page, "https://example.org/r");
}

}  // namespace
}  // namespace tarnwick
