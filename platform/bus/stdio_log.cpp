// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/bus/stdio_log.hpp"

#include <cstdio>

namespace tarnwick {
namespace {

// A line that cannot be written (a closed pipe, a full disk) is lost; there is nowhere else to
// report that.
void writeLine(std::FILE* stream, std::string_view prefix, std::string_view line) {
  (void)std::fwrite(prefix.data(), 1, prefix.size(), stream);
  (void)std::fwrite(line.data(), 1, line.size(), stream);
  (void)std::fputc('\n', stream);
  (void)std::fflush(stream);
}

}  // namespace

void StdioLog::progress(std::string_view line) { writeLine(stdout, "", line); }

void StdioLog::diagnostic(std::string_view line) { writeLine(stderr, "tarnwick: ", line); }

}  // namespace tarnwick
