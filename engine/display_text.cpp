#include "engine/display_text.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace tarnwick {
namespace {

// The next code point of `text` from `at`, which moves past it; none for a byte that does not
// begin a well-formed UTF-8 sequence (it is passed over alone).
std::optional<char32_t> nextCodePoint(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    least = 0x10000;
  } else {
    ++at;
    return std::nullopt;
  }
  if (at + length > text.size()) {
    ++at;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      ++at;
      return std::nullopt;
    }
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++at;
    return std::nullopt;
  }
  at += length;
  return value;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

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

}  // namespace

std::string displayText(std::string_view text, std::size_t maxCharacters) {
  std::vector<char32_t> shown;
  bool blankPending = false;
  // Once this many are kept, the rest of the text only decides whether "…" ends it.
  const std::size_t enough = maxCharacters + 1;
  for (std::size_t at = 0; at < text.size() && shown.size() < enough;) {
    const std::optional<char32_t> c = nextCodePoint(text, at);
    if (!c) continue;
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
