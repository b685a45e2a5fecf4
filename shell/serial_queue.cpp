#include "shell/serial_queue.hpp"

namespace tarnwick {

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void SerialQueue::asyncAfter(Clock::duration delay, std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push(Job{Clock::now() + delay, nextSequence_++, std::move(work)});
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  }
  wake_.notify_all();
}

void SerialQueue::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (jobs_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const auto due = jobs_.top().due;
    if (Clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    // The queue holds const elements; the job is popped right after the move.
    auto work = std::move(
        const_cast<Job&>(jobs_.top()).work);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    jobs_.pop();
    lock.unlock();
    work();
    lock.lock();
  }
}

}  // namespace tarnwick
