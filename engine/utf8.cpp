// SPDX-License-Identifier: GPL-3.0-or-later

#include "engine/utf8.hpp"

#include <cstdint>

namespace tarnwick {
namespace {

// Decodes UTF-8 one code point at a time and builds the check and the repair of bus strings on
// that, with appendUtf8() for the way back. nextCodePoint() moves `at` by at least one byte even
// for bad input, which is what makes both loops over it end.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

// `at` must be below text.size(), as both loops here ensure, since the lead byte is read without a
// check.
std::optional<char32_t> nextCodePoint(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<std::uint8_t>(text[at]);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  std::size_t length = 0;
  char32_t c = 0;
  // C0 and C1 could only start overlong forms, so they are left out here and length 2 needs no
  // overlong test below.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1FU;
  } else if ((lead & 0xF0U) == 0xE0) {
    length = 3;
    c = lead & 0x0FU;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07U;
  } else {
    ++at;
    return std::nullopt;
  }
  std::size_t k = 1;
  for (; k < length && at + k < text.size(); ++k) {
    const auto next = static_cast<std::uint8_t>(text[at + k]);
    if ((next & 0xC0U) != 0x80) break;
    c = (c << 6U) | (next & 0x3FU);
  }
  at += k;  // cut short: the byte that broke it starts over
  if (k < length) return std::nullopt;
  const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
  if (overlong || c >= 0x110000 || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return c;
}

bool isBusCharacter(char32_t c) {
  if (c >= 0x110000 || (c >= 0xD800 && c <= 0xDFFF)) return false;
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  // The mask drops the plane and the lowest bit, so the last two code points of each plane fail:
  // 0x1FFFF gives 0xFFFE.
  return (c & 0xFFFEU) != 0xFFFEU;
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto c = nextCodePoint(text, at);
    if (!c || !isBusCharacter(*c)) return false;
  }
  return true;
}

std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t begin = at;
    const auto c = nextCodePoint(text, at);
    // A NUL would end the text early in every C API it goes through.
    if (!c || *c == 0 || !isBusCharacter(*c)) {
      out += kReplacement;
    } else {
      out.append(text.substr(begin, at - begin));
    }
  }
  return out;
}

// The caller must pass a code point UTF-8 can hold, as nothing is checked here. U+20AC takes three
// bytes: E0|02, 80|02 and 80|2C, so E2 82 AC.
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

}  // namespace tarnwick
