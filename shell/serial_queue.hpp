#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick {

// Runs closures one at a time, in the order they fall due.
class TaskQueue {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~TaskQueue() = default;
  void async(std::function<void()> work) { asyncAfter(Clock::duration::zero(), std::move(work)); }
  // Runs `work` once `delay` has passed on the monotonic clock.
  virtual void asyncAfter(Clock::duration delay, std::function<void()> work) = 0;
};

// A TaskQueue on a worker thread of its own. The thread starts with the first closure, and
// sleeps without a timeout while nothing is due.
class SerialQueue final : public TaskQueue {
 public:
  explicit SerialQueue(std::string label) : label_(std::move(label)) {}
  static std::unique_ptr<TaskQueue> create(std::string label) {
    return std::make_unique<SerialQueue>(std::move(label));
  }
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;
  // Drops what has not run yet and waits for the closure that is running, unless it is that
  // closure that destroys the queue: then the worker ends on its own once it returns.
  ~SerialQueue() override;

  [[nodiscard]] const std::string& label() const { return label_; }

  void asyncAfter(Clock::duration delay, std::function<void()> work) override;

 private:
  struct Job {
    Clock::time_point due;
    std::uint64_t sequence;  // keeps closures due at the same moment in order
    std::function<void()> work;
    bool operator>(const Job& other) const {
      return due != other.due ? due > other.due : sequence > other.sequence;
    }
  };
  // Shared with the worker, which may outlive the queue by the end of one closure.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::priority_queue<Job, std::vector<Job>, std::greater<>> jobs;
    std::uint64_t nextSequence = 0;
    bool stopping = false;
  };

  static void run(const std::shared_ptr<State>& state);

  std::string label_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread worker_;  // guarded by state_->mutex until joined or detached
};

}  // namespace tarnwick
