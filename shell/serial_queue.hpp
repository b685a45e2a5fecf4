#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick {

// Runs closures one at a time, in the order they fall due, on a worker thread of its own. The
// thread starts with the first closure, and sleeps without a timeout while nothing is due.
class SerialQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SerialQueue(std::string label) : label_(std::move(label)) {}
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;
  // Drops what has not run yet and waits for the closure that is running.
  ~SerialQueue();

  [[nodiscard]] const std::string& label() const { return label_; }

  void async(std::function<void()> work) { asyncAfter(Clock::duration::zero(), std::move(work)); }
  void asyncAfter(Clock::duration delay, std::function<void()> work);

 private:
  struct Job {
    Clock::time_point due;
    std::uint64_t sequence;  // keeps closures due at the same moment in order
    std::function<void()> work;
    bool operator>(const Job& other) const {
      return due != other.due ? due > other.due : sequence > other.sequence;
    }
  };

  void run();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::priority_queue<Job, std::vector<Job>, std::greater<>> jobs_;
  std::uint64_t nextSequence_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace tarnwick
