// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/bus/debug_log.hpp"

#include <cstdlib>

namespace tarnwick {

const DebugLog& DebugLog::program() {
  static const DebugLog log = [] {
    const char* value = std::getenv("TARNWICK_DEBUG");
    const bool on = value != nullptr && *value != '\0' && std::string_view(value) != "0";
    return DebugLog(on, stderr);
  }();
  return log;
}

void DebugLog::write(std::string_view line) const {
  // Written at once, as one piece, so that it stays one line beside the diagnostics; one that
  // cannot be written is lost, as a diagnostic would be.
  std::string text = "tarnwick: debug: ";
  text.append(line).push_back('\n');
  (void)std::fwrite(text.data(), 1, text.size(), stream_);
  (void)std::fflush(stream_);
}

}  // namespace tarnwick
