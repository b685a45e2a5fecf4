// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// ASCII classes, as file names, unit names and bus names use them: no locale.

namespace tarnwick::ascii {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool isAlnum(char c) { return isDigit(c) || isAlpha(c); }

}  // namespace tarnwick::ascii
