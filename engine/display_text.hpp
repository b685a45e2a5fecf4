// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// Text that other programs chose, made fit to stand as one entry of a menu.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

// How many characters of another program's text a menu entry shows.
inline constexpr std::size_t kMaxDisplayCharacters = 48;

// `text` as one short line: line breaks, tabs and other blanks become single spaces; control
// characters and the invisible marks that reorder text (bidirectional overrides, embeddings,
// isolates) are dropped, as are bytes that are not UTF-8; blanks at either end are trimmed.
// Longer than `maxCharacters` characters, it is cut and ends in "…". Empty when nothing
// visible is left.
[[nodiscard]] std::string displayText(std::string_view text,
                                      std::size_t maxCharacters = kMaxDisplayCharacters);

}  // namespace tarnwick
