// SPDX-License-Identifier: GPL-3.0-or-later

// A main loop for tests whose work is posted from other threads: it keeps what is posted until
// the test takes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "shell/ports.hpp"

namespace tarnwick::testing {

class PostBox final : public MainLoop {
 public:
  void post(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      posted_.push_back(std::move(work));
    }
    wake_.notify_all();
  }
  // What was posted, once something was; empty after `deadline` without anything.
  std::vector<std::function<void()>> takePosted(
      std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, deadline, [&] { return !posted_.empty(); });
    return std::exchange(posted_, {});
  }
  // Runs what was posted, once something was; false after `deadline` without anything.
  bool runPosted(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    auto batch = takePosted(deadline);
    for (auto& work : batch) work();
    return !batch.empty();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::function<void()>> posted_;
};

}  // namespace tarnwick::testing
