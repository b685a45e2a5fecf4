// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// The texts a person reads, in their language: gettext's catalogue of the "tarnwick" domain,
// found where the program binds it (installed, or in the build tree). Without a catalogue, or for
// a text it lacks, the English text itself. What is stored or logged for scripts is never
// translated.

#include <initializer_list>
#include <string>
#include <string_view>

namespace tarnwick {

inline constexpr const char* kTextDomain = "tarnwick";

// Marks a text for the catalogue where it is written down, to be translated where it is used.
#define N_(text) text

// `english`, in the person's language.
[[nodiscard]] const char* tr(const char* english);
// The form of `one`/`many` for `count` in the person's language (its plural rules).
[[nodiscard]] const char* trn(const char* one, const char* many, unsigned long count);

// `pattern` with its placeholders filled: each "%s" takes the next of `words`, "%1$s", "%2$s"...
// the one of that number (a translation may put them in another order), "%%" is a '%'. A
// placeholder without a word is left empty; the words are never read as patterns.
[[nodiscard]] std::string fill(std::string_view pattern,
                               std::initializer_list<std::string_view> words);

}  // namespace tarnwick
