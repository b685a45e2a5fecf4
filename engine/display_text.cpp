// SPDX-License-Identifier: GPL-3.0-or-later

#include "engine/display_text.hpp"

#include <optional>
#include <vector>

#include "engine/utf8.hpp"

namespace tarnwick {
namespace {

// Characters that end or break a line, or stand for a blank of some width.
bool isBlank(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Control characters, and the marks that change the direction or order in which the text
// around them is shown: with them, a name could show as something it does not say.
bool isDropped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// Whether `text` is already one short line: printable ASCII, single spaces between words only,
// and no longer than `maxCharacters`. Most names are, and they need no decoding.
bool isShownAsItIs(std::string_view text, std::size_t maxCharacters) {
  if (text.empty() || text.size() > maxCharacters || text.front() == ' ' || text.back() == ' ') {
    return false;
  }
  char previous = 0;
  for (const char c : text) {
    if (c < ' ' || c > '~' || (c == ' ' && previous == ' ')) return false;
    previous = c;
  }
  return true;
}

}  // namespace

std::string displayText(std::string_view text, std::size_t maxCharacters) {
  if (isShownAsItIs(text, maxCharacters)) return std::string(text);
  std::vector<char32_t> shown;
  bool blankPending = false;
  // Once this many are kept, the rest of the text only decides whether "…" ends it.
  const std::size_t enough = maxCharacters + 1;
  for (std::size_t at = 0; at < text.size() && shown.size() < enough;) {
    const std::optional<char32_t> c = nextCodePoint(text, at);
    if (!c || !isBusCharacter(*c)) continue;
    if (isBlank(*c)) {
      blankPending = !shown.empty();
      continue;
    }
    if (isDropped(*c)) continue;
    if (blankPending) {
      shown.push_back(' ');
      blankPending = false;
      if (shown.size() >= enough) break;
    }
    shown.push_back(*c);
  }
  if (shown.size() > maxCharacters) {
    shown.resize(maxCharacters > 0 ? maxCharacters - 1 : 0);
    while (!shown.empty() && shown.back() == ' ') shown.pop_back();
    if (maxCharacters > 0) shown.push_back(U'…');
  }
  std::string out;
  out.reserve(shown.size());
  for (const char32_t c : shown) appendUtf8(out, c);
  return out;
}

}  // namespace tarnwick
