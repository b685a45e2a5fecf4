// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// UTF-8 as D-Bus takes it: strict (no overlong forms, no surrogates, nothing past U+10FFFF) and
// without noncharacters, which sd-bus refuses in a string, failing the whole message.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// The code point that starts at `at`, which moves past it; none for an ill-formed sequence,
// which `at` moves past as a whole (a lead byte and the continuation bytes that follow it, at
// most as many as it announced).
[[nodiscard]] std::optional<char32_t> nextCodePoint(std::string_view text, std::size_t& at);

// Whether sd-bus takes `c` in a string.
[[nodiscard]] bool isBusCharacter(char32_t c);

// Whether `text` is well-formed and every character is one sd-bus takes.
[[nodiscard]] bool isValidUtf8(std::string_view text);

// `text` with each ill-formed sequence, NUL and character sd-bus refuses replaced by U+FFFD.
[[nodiscard]] std::string validUtf8(std::string_view text);

void appendUtf8(std::string& out, char32_t c);

}  // namespace tarnwick
