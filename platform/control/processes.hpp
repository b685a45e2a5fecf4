// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// The processes the command line and the control interface keep the computer awake for, each
// known by a pidfd: the process it was opened for and no other, however soon its number is
// given again.

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>

#include "engine/error.hpp"
#include "platform/bus/sd_bus.hpp"
#include "platform/bus/unique_fd.hpp"

namespace tarnwick {

// A pidfd for the process `pid` of this user: an error naming what is wrong (no such process,
// another user's) otherwise. The number is checked as written: digits only, above zero.
[[nodiscard]] Result<UniqueFd> openOwnProcess(std::string_view pid);

// What `pidfd` is good for here: the process it names, when it is one of this user's and runs
// (or has ended but not been waited for). An error otherwise (not a pidfd, ended, another user's).
[[nodiscard]] Result<pid_t> ownProcessOf(int pidfd);

// The process's own short name (/proc/PID/comm), fit to show; empty when it cannot be read.
[[nodiscard]] std::string processName(pid_t pid);

// Pidfds watched on the loop until their process ends, each under a key.
class ProcessWatches {
 public:
  using Ended = std::function<void(const std::string& key)>;
  // The most processes watched at once: a peer that asks for more is refused.
  static constexpr std::size_t kMost = 64;

  ProcessWatches(sd_event* loop, Ended ended) : loop_(loop), ended_(std::move(ended)) {}
  ProcessWatches(const ProcessWatches&) = delete;
  ProcessWatches& operator=(const ProcessWatches&) = delete;

  // Watches the process of `pidfd` (kept and closed once it has ended) under `key`.
  Status watch(UniqueFd pidfd, std::string key);
  [[nodiscard]] bool full() const { return watched_.size() >= kMost; }

 private:
  struct Watched {
    UniqueFd pidfd;
    sd::Source source;
  };
  static int onEnded(sd_event_source* source, int fd, std::uint32_t events, void* userdata);

  sd_event* loop_;
  Ended ended_;
  std::map<std::string, Watched> watched_;
};

}  // namespace tarnwick
