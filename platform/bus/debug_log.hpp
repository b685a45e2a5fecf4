// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// A line on standard error for each transition on the bus, for whoever runs the program with
// TARNWICK_DEBUG=1 to see what it does: who owns the tray's watcher, the status item's
// registration, a lock taken or let go, each reading of logind's list. Without the variable
// nothing is built or written: the words are a function that is only called when the log is on.

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick {

class DebugLog {
 public:
  // The program's: on when TARNWICK_DEBUG is set to anything but "" or "0" when it is first
  // used; its lines go to standard error.
  static const DebugLog& program();

  DebugLog(bool on, std::FILE* stream) : on_(on), stream_(stream) {}

  [[nodiscard]] bool on() const { return on_; }

  // Writes "tarnwick: debug: " and what `words()` returns as one line, when the log is on.
  template <class Words>
  void say(Words&& words) const {
    if (on_) write(std::forward<Words>(words)());
  }

 private:
  void write(std::string_view line) const;

  bool on_;
  std::FILE* stream_;
};

// A line of the program's debug log: debugLine([&] { return "the tray's watcher is " + owner; }).
template <class Words>
void debugLine(Words&& words) {
  DebugLog::program().say(std::forward<Words>(words));
}

}  // namespace tarnwick
