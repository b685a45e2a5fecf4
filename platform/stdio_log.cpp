/*
 * Writes log lines to the standard streams, progress to stdout and diagnostics to stderr behind a
 * prefix, flushing after each so that it shows at once.
 */
#include "platform/stdio_log.hpp"

#include <cstdio>

namespace tarnwick {
namespace {

void writeLine(std::FILE* stream, std::string_view prefix, std::string_view line) {
  std::fwrite(prefix.data(), 1, prefix.size(), stream);
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

void StdioLog::progress(std::string_view line) { writeLine(stdout, "", line); }

void StdioLog::diagnostic(std::string_view line) { writeLine(stderr, "tarnwick: ", line); }

}  // namespace tarnwick
