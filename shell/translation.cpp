// SPDX-License-Identifier: GPL-3.0-or-later

#include "shell/translation.hpp"

#include <libintl.h>

#include <vector>

namespace tarnwick {

// Looks texts up in gettext's catalogue of one domain, and fills a pattern in a single pass that
// appends words to the output without scanning them again.
const char* tr(const char* english) { return ::dgettext(kTextDomain, english); }

const char* trn(const char* one, const char* many, unsigned long count) {
  return ::dngettext(kTextDomain, one, many, count);
}

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> words) {
  const std::vector<std::string_view> given(words);
  std::string text;
  text.reserve(pattern.size());
  std::size_t next = 0;
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    const char c = pattern[at];
    if (c != '%' || at + 1 == pattern.size()) {
      text += c;
      continue;
    }
    const char after = pattern[at + 1];
    if (after == '%') {
      text += '%';
      ++at;
      continue;
    }
    if (after == 's') {
      if (next < given.size()) text += given[next];
      ++next;
      ++at;
      continue;
    }
    // "%N$s": the Nth word.
    std::size_t end = at + 1;
    std::size_t number = 0;
    // Stopping once number reaches 100 keeps it at 999 or less, so a long run of digits cannot
    // overflow it.
    while (end < pattern.size() && pattern[end] >= '0' && pattern[end] <= '9' && number < 100) {
      number = number * 10 + static_cast<std::size_t>(pattern[end] - '0');
      ++end;
    }
    // The test for zero also keeps number - 1 from wrapping around.
    if (number > 0 && end + 1 < pattern.size() && pattern[end] == '$' && pattern[end + 1] == 's') {
      if (number <= given.size()) text += given[number - 1];
      at = end + 1;
      continue;
    }
    // Only the '%' is copied; what follows it is read as plain text in later rounds, so %x comes
    // out unchanged.
    text += c;
  }
  return text;
}

}  // namespace tarnwick
