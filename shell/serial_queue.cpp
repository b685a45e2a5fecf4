#include "shell/serial_queue.hpp"

namespace tarnwick {

SerialQueue::~SerialQueue() {
  decltype(State::jobs) dropped;
  std::thread worker;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->jobs);
    worker = std::move(worker_);
  }
  state_->wake.notify_all();
  if (!worker.joinable()) return;
  if (worker.get_id() == std::this_thread::get_id()) {
    worker.detach();
  } else {
    worker.join();
  }
  // `dropped` goes last, outside the lock: what its closures hold may end with them.
}

void SerialQueue::asyncAfter(Clock::duration delay, std::function<void()> work) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->jobs.push(Job{Clock::now() + delay, state_->nextSequence++, std::move(work)});
    if (!worker_.joinable()) worker_ = std::thread([state = state_] { run(state); });
  }
  state_->wake.notify_all();
}

void SerialQueue::run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  while (!state->stopping) {
    if (state->jobs.empty()) {
      state->wake.wait(lock);
      continue;
    }
    const auto due = state->jobs.top().due;
    if (Clock::now() < due) {
      state->wake.wait_until(lock, due);
      continue;
    }
    // The queue holds const elements; the job is popped right after the move.
    auto work = std::move(
        const_cast<Job&>(state->jobs.top()).work);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    state->jobs.pop();
    lock.unlock();
    work();
    work = nullptr;  // whatever the closure held is let go of before the lock is taken again
    lock.lock();
  }
}

}  // namespace tarnwick
