// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/bus/event_loop.hpp"

#include <signal.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>

namespace tarnwick {

Result<std::unique_ptr<EventLoop>> EventLoop::create() {
  std::unique_ptr<EventLoop> loop(new EventLoop());

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (int r = pthread_sigmask(SIG_BLOCK, &signals, nullptr); r != 0) {
    return errnoError(-r, "blocking termination signals");
  }

  sd_event* event = nullptr;
  if (int r = sd_event_new(&event); r < 0) return errnoError(r, "creating the main loop");
  loop->event_.reset(event);

  sd_event_source* source = nullptr;
  // Without a handler, a signal ends the loop with exit code 0.
  if (int r = sd_event_add_signal(event, &source, SIGTERM, nullptr, nullptr); r < 0) {
    return errnoError(r, "watching SIGTERM");
  }
  loop->sigterm_.reset(source);
  if (int r = sd_event_add_signal(event, &source, SIGINT, nullptr, nullptr); r < 0) {
    return errnoError(r, "watching SIGINT");
  }
  loop->sigint_.reset(source);

  loop->wakeFd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!loop->wakeFd_) return errnoError(-errno, "creating the main loop's wake-up");
  if (int r = sd_event_add_io(event, &source, loop->wakeFd_.get(), EPOLLIN, &EventLoop::onPosted,
                              loop.get());
      r < 0) {
    return errnoError(r, "watching the main loop's wake-up");
  }
  loop->wakeSource_.reset(source);
  return loop;
}

EventLoop::~EventLoop() {
  // Sources go before the loop they belong to.
  wakeSource_.reset();
  sigterm_.reset();
  sigint_.reset();
}

void EventLoop::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
  }
  const std::uint64_t one = 1;
  // Only fails when the counter is saturated, and then the loop is due to wake anyway.
  (void)!::write(wakeFd_.get(), &one, sizeof one);
}

int EventLoop::onPosted(sd_event_source*, int fd, std::uint32_t, void* userdata) {
  auto* self = static_cast<EventLoop*>(userdata);
  std::uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(self->mutex_);
    batch.swap(self->posted_);
  }
  for (auto& work : batch) {
    // No exception may unwind through sd-event.
    try {
      work();
    } catch (const std::exception& e) {
      (void)std::fprintf(stderr, "tarnwick: %s\n", e.what());
    }
  }
  return 0;
}

int EventLoop::run() { return sd_event_loop(event_.get()); }

void EventLoop::exit(int code) { sd_event_exit(event_.get(), code); }

void LoopTimer::start(std::chrono::milliseconds delay, std::function<void()> work) {
  stop();
  std::uint64_t now = 0;
  if (sd_event_now(loop_, CLOCK_MONOTONIC, &now) < 0) return;
  sd_event_source* source = nullptr;
  const auto usec = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(delay).count());
  // An accuracy of 0 would be sd-event's default, a quarter of a second late at worst: a refresh
  // due half a second after a change would come up to three quarters after it.
  constexpr std::uint64_t kAccuracy = 1000;  // µs
  if (sd_event_add_time(loop_, &source, CLOCK_MONOTONIC, now + usec, kAccuracy, &LoopTimer::onTime,
                        this) < 0) {
    return;
  }
  source_.reset(source);
  work_ = std::move(work);
}

void LoopTimer::stop() {
  source_.reset();
  work_ = nullptr;
}

int LoopTimer::onTime(sd_event_source* /*source*/, std::uint64_t /*usec*/, void* userdata) {
  auto* self = static_cast<LoopTimer*>(userdata);
  // Taken out first: the work may start the timer again.
  std::function<void()> work = std::move(self->work_);
  self->source_.reset();
  if (work) work();
  return 0;
}

WallClock::TimePoint LoopWallClock::now() const { return std::chrono::system_clock::now(); }

std::string LoopWallClock::timeOfDay(TimePoint at) const {
  const std::time_t when = std::chrono::system_clock::to_time_t(at);
  const std::time_t today = std::chrono::system_clock::to_time_t(now());
  std::tm local{};
  std::tm now{};
  if (::localtime_r(&when, &local) == nullptr || ::localtime_r(&today, &now) == nullptr) return {};
  const bool sameDay = local.tm_year == now.tm_year && local.tm_yday == now.tm_yday;
  char text[32];
  const std::size_t length =
      std::strftime(text, sizeof text, sameDay ? "%H:%M" : "%a %H:%M", &local);
  return std::string(text, length);
}

void LoopWallClock::runAt(TimePoint at, std::function<void()> work) {
  cancel();
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch());
  sd_event_source* source = nullptr;
  constexpr std::uint64_t kAccuracy = 100'000;  // µs: a period's end is shown to the minute
  if (sd_event_add_time(loop_, &source, CLOCK_REALTIME,
                        static_cast<std::uint64_t>(std::max<std::int64_t>(usec.count(), 1)),
                        kAccuracy, &LoopWallClock::onTime, this) < 0) {
    return;
  }
  source_.reset(source);
  work_ = std::move(work);
}

void LoopWallClock::cancel() {
  source_.reset();
  work_ = nullptr;
}

int LoopWallClock::onTime(sd_event_source* /*source*/, std::uint64_t /*usec*/, void* userdata) {
  auto* self = static_cast<LoopWallClock*>(userdata);
  std::function<void()> work = std::move(self->work_);
  self->source_.reset();
  if (work) work();
  return 0;
}

}  // namespace tarnwick
