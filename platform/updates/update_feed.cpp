// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/updates/update_feed.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

namespace tarnwick {
namespace {

// Turns the text of a feed into a version and a page address, or into an error with a sentence for
// the user, and puts two versions in order. UpdateFeed::parse goes from the cheap checks to the
// costly ones: size, then nesting depth, and only then the JSON itself. The two strings it finds
// pass through Version::parse and isPlausiblePage before a feed is returned. Comparing relies on
// the form Version::parse leaves: plain numbers and non-empty identifiers.
constexpr std::size_t kMaxNumbers = 8;
// Nine digits reach 999999999 at most, which fits a uint32_t (up to 4294967295); ten digits might
// not.
constexpr std::size_t kMaxDigits = 9;
constexpr std::size_t kMaxVersionSize = 64;
constexpr std::size_t kMaxPageSize = 2048;
// Deeper than any feed needs; checked before parsing, so that nothing is built for a document
// of ten thousand brackets.
constexpr int kMaxDepth = 16;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentifierChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The result has at least one part: an empty text gives one empty part, and "1..2" gives "1", ""
// and "2", so callers notice a stray separator as an empty part. The parts are views into the
// text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool isNumeric(std::string_view identifier) {
  return !identifier.empty() && std::all_of(identifier.begin(), identifier.end(), isDigit);
}

// Pre-release identifiers: numeric ones by value and before alphanumeric ones, which compare as
// text; a shorter list that is a prefix of a longer one comes first.
int comparePreReleases(std::string_view a, std::string_view b) {
  const auto left = split(a, '.');
  const auto right = split(b, '.');
  for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
    const bool leftNumeric = isNumeric(left[i]);
    const bool rightNumeric = isNumeric(right[i]);
    if (leftNumeric && rightNumeric) {
      if (left[i].size() != right[i].size()) return left[i].size() < right[i].size() ? -1 : 1;
    } else if (leftNumeric != rightNumeric) {
      return leftNumeric ? -1 : 1;
    }
    // Two numeric identifiers that get here have the same length, so their order as text is also
    // their order by value.
    if (const int c = left[i].compare(right[i]); c != 0) return c < 0 ? -1 : 1;
  }
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

// Brackets inside strings do not count: {"a": "[["} has depth 1. Whether brackets match is left to
// the JSON parser.
int depthOf(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') inString = true;
    if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    // A stray closing bracket can take the depth below zero, but the parser stops at that bracket,
    // so nothing nested after it is built.
    if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

bool isPlausiblePage(std::string_view page) {
  constexpr std::string_view kScheme = "https://";
  if (page.size() > kMaxPageSize || !page.starts_with(kScheme)) return false;
  const std::string_view rest = page.substr(kScheme.size());
  const std::size_t hostEnd = rest.find_first_of("/?#");
  if (rest.substr(0, hostEnd).empty()) return false;
  // Only the characters an address may hold: no spaces, controls or anything outside ASCII.
  return std::all_of(page.begin(), page.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f && c != '"' && c != '<' && c != '>' && c != '\\';
  });
}

Error feedError(std::string message) {
  return Error{0, "org.tarnwick.Error.Feed", std::move(message)};
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  if (text.empty() || text.size() > kMaxVersionSize) return std::nullopt;
  Version version;
  // The first dash ends the numbers and later ones belong to the pre-release: "2.0.0-rc-1.4"
  // splits into "2.0.0" and "rc-1.4".
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    version.preRelease = std::string(text.substr(dash + 1));
    // "1.0-" yields one empty identifier and is refused, so an empty preRelease in a parsed
    // version means that there was no dash.
    for (const auto identifier : split(version.preRelease, '.')) {
      if (identifier.empty() ||
          !std::all_of(identifier.begin(), identifier.end(), isIdentifierChar)) {
        return std::nullopt;
      }
    }
    text = text.substr(0, dash);
  }
  const auto parts = split(text, '.');
  if (parts.size() > kMaxNumbers) return std::nullopt;
  for (const auto part : parts) {
    if (part.empty() || part.size() > kMaxDigits || !isNumeric(part)) return std::nullopt;
    std::uint32_t number = 0;
    // The result needs no check, as the part is known to be one to nine digits.
    std::from_chars(part.data(), part.data() + part.size(), number);
    version.numbers.push_back(number);
  }
  return version;
}

// Written from the values, so "01.4" comes back as "1.4"; missing numbers are not filled in.
std::string Version::text() const {
  std::string text;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) text += '.';
    text += std::to_string(numbers[i]);
  }
  if (!preRelease.empty()) text += "-" + preRelease;
  return text;
}

int compare(const Version& a, const Version& b) {
  const std::size_t count = std::max(a.numbers.size(), b.numbers.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t left = i < a.numbers.size() ? a.numbers[i] : 0;
    const std::uint32_t right = i < b.numbers.size() ? b.numbers[i] : 0;
    if (left != right) return left < right ? -1 : 1;
  }
  if (a.preRelease.empty() != b.preRelease.empty()) return a.preRelease.empty() ? 1 : -1;
  // Two releases get here with empty texts, which split into one empty part each and compare as
  // equal.
  return comparePreReleases(a.preRelease, b.preRelease);
}

Result<UpdateFeed> UpdateFeed::parse(std::string_view text) {
  if (text.size() > kMaxSize) return feedError("the update information is too large");
  if (depthOf(text) > kMaxDepth) return feedError("the update information is not valid");
  // The last argument turns exceptions off: malformed text gives a discarded value, which the next
  // check catches.
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return feedError("the update information is not valid");
  }
  const auto version = document.find("version");
  if (version == document.end() || !version->is_string()) {
    return feedError("the update information names no version");
  }
  // get_ref throws on a value of another type, so the is_string check has to come first.
  auto parsed = Version::parse(version->get_ref<const std::string&>());
  if (!parsed) return feedError("the update information names a version that makes no sense");
  const auto page = document.find("page");
  if (page == document.end() || !page->is_string()) {
    return feedError("the update information names no page for the release");
  }
  const auto& address = page->get_ref<const std::string&>();
  if (!isPlausiblePage(address)) {
    return feedError(
        "the update information points to a page that is not a secure (https) "
        "address");
  }
  // The address refers into the document, which ends with this call, so the feed takes a copy.
  return UpdateFeed{std::move(*parsed), address};
}

}  // namespace tarnwick
