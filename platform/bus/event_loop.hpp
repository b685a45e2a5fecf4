// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/error.hpp"
#include "engine/power_assertion_manager.hpp"
#include "platform/bus/sd_bus.hpp"
#include "platform/bus/unique_fd.hpp"
#include "shell/ports.hpp"

namespace tarnwick {

// The main thread's sd-event loop. SIGTERM and SIGINT end it; other threads hand it work
// through post(). Ending the loop ends the program.
class EventLoop final : public MainLoop, public Application {
 public:
  // Blocks SIGTERM and SIGINT in the calling thread, so call it before any thread starts.
  static Result<std::unique_ptr<EventLoop>> create();
  ~EventLoop() override;

  [[nodiscard]] sd_event* get() const { return event_.get(); }
  void post(std::function<void()> work) override;
  // Runs until exit() or a termination signal; returns the exit code.
  int run();
  void exit(int code);
  void terminate() override { exit(0); }

 private:
  EventLoop() = default;
  static int onPosted(sd_event_source* source, int fd, std::uint32_t events, void* userdata);

  sd::Event event_;
  UniqueFd wakeFd_;  // an eventfd that post() writes to
  std::mutex mutex_;
  std::vector<std::function<void()>> posted_;  // guarded by mutex_
  sd::Source wakeSource_;
  sd::Source sigterm_;
  sd::Source sigint_;
};

// One piece of work at a time, run on an sd-event loop after a delay.
class LoopTimer final : public Timer {
 public:
  explicit LoopTimer(sd_event* loop) : loop_(loop) {}
  void start(std::chrono::milliseconds delay, std::function<void()> work) override;
  void stop() override;

 private:
  static int onTime(sd_event_source* source, std::uint64_t usec, void* userdata);

  sd_event* loop_;
  std::function<void()> work_;
  sd::Source source_;
};

// The wall clock, with its timer on the loop: CLOCK_REALTIME, so that a time of day that passes
// while the computer sleeps is due as soon as it wakes.
class LoopWallClock final : public WallClock {
 public:
  explicit LoopWallClock(sd_event* loop) : loop_(loop) {}
  [[nodiscard]] TimePoint now() const override;
  [[nodiscard]] std::string timeOfDay(TimePoint at) const override;
  void runAt(TimePoint at, std::function<void()> work) override;
  void cancel() override;

 private:
  static int onTime(sd_event_source* source, std::uint64_t usec, void* userdata);

  sd_event* loop_;
  std::function<void()> work_;
  sd::Source source_;
};

}  // namespace tarnwick
