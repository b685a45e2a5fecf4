// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/assertion_table.hpp"
#include "engine/error.hpp"
#include "engine/running_application.hpp"
#include "engine/sleep_prevention_mode.hpp"

namespace tarnwick {

using AssertionId = std::uint32_t;

// Creates and releases the program's own locks, each keeping from happening what `prevents`
// says, for as long as it is held, and giving `reason`. Creating one asks another process, so
// its answer comes later: `created` runs once, on the main loop, with the new lock or why there
// is none (at once when the request cannot even be made). Releasing asks nobody.
class AssertionService {
 public:
  using Created = std::function<void(Result<AssertionId>)>;
  virtual ~AssertionService() = default;
  virtual void create(Prevents prevents, std::string_view reason, Created created) = 0;
  virtual Status release(AssertionId id) = 0;
};

// Runs one piece of work on the main loop after a delay; starting it again replaces what was
// waiting.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void start(std::chrono::milliseconds delay, std::function<void()> work) = 0;
  virtual void stop() = 0;
};

// Where the program's output goes: progress lines to standard output, diagnostics to standard
// error.
class Log {
 public:
  virtual ~Log() = default;
  virtual void progress(std::string_view line) = 0;
  virtual void diagnostic(std::string_view line) = 0;
};

// Holds the program's own power assertion: none while prevention is off, exactly one of the
// current mode's type while it is on. Main thread only.
//
// The service answers later. A command given while a creation is out waits for its answer and is
// then carried out in full (the last command only, when several came meanwhile), so each lands
// in the order of the effects below and no assertion is ever left behind. A creation that fails
// is tried again after a growing delay until it works or prevention is turned off; an assertion
// that the system no longer lists (its service lost it) is taken again.
class PowerAssertionManager {
 public:
  // Another program's inhibitions that keep the display or the system awake, merged by owner
  // and title.
  struct ExternalBlocker {
    std::string title;
    std::shared_ptr<RunningApplication> app;
    bool preventsDisplaySleep = false;
  };

  // The delays before creating again after a failure: doubling from the first to the last.
  static constexpr std::chrono::milliseconds kFirstRetry{500};
  static constexpr std::chrono::milliseconds kLastRetry{30000};
  // The reason each lock is taken with, by which the system's table shows it: this, then the
  // mode's raw value.
  static constexpr std::string_view kNamePrefix = "Tarnwick: ";
  static std::string assertionName(SleepPreventionMode mode);

  PowerAssertionManager(AssertionService& service, Log& log, Timer& retry);
  ~PowerAssertionManager();
  PowerAssertionManager(const PowerAssertionManager&) = delete;
  PowerAssertionManager& operator=(const PowerAssertionManager&) = delete;

  // Releases the held assertion, if any, then takes a new one of `mode` if `enabled`. Never
  // compares with what is held: enabling twice re-creates the assertion. While a creation is
  // out, this waits for its answer (see above).
  void updateAssertion(bool enabled, SleepPreventionMode mode);

  // Checks the held assertion against a fresh reading of the system's table: when the table
  // does not list it under `ownPid`, with its reason and what it prevents, it is taken again.
  // Nothing while a creation is out.
  void confirm(const std::vector<Inhibition>& table, std::int32_t ownPid);

  // Whether prevention is asked for and no assertion is held for it (being created, or failed
  // and waiting to try again), and why, when a try failed.
  [[nodiscard]] bool wantedButNotHeld() const { return wanted_.has_value() && !held_; }
  [[nodiscard]] const std::optional<Error>& lastFailure() const { return failure_; }
  // Runs whenever wantedButNotHeld() or lastFailure() may have changed.
  std::function<void()> onStateChange;

  // Which other programs keep the display or the system awake, sorted by title: the
  // inhibitions that block display or system sleep, but for those of `ownPid`, one record per
  // owner and title (titles that are canonically equivalent being the same), whose display flag
  // says whether any of them blocks display sleep. A title is the first of these that shows
  // something once made one short line: for an application named by its desktop entry id, that
  // application's name, then `who`; for any other, `who`, then its application's name, then
  // "PID n" for a process. An owner with none of them is left out.
  static std::vector<ExternalBlocker> externalBlockers(const std::vector<Inhibition>& table,
                                                       std::int32_t ownPid,
                                                       const ApplicationLookup& applications,
                                                       const Collator& collator);

  [[nodiscard]] std::optional<AssertionId> assertion() const {
    return held_ ? std::optional(held_->id) : std::nullopt;
  }

 private:
  struct Held {
    AssertionId id;
    SleepPreventionMode mode;
  };

  void apply();
  void create(SleepPreventionMode mode);
  void created(Result<AssertionId> result, SleepPreventionMode mode);
  // Creates again after the current delay, and grows the delay for the next time.
  void tryAgainLater();
  void changed();

  AssertionService& service_;
  Log& log_;
  Timer& retry_;
  std::optional<SleepPreventionMode> wanted_;  // none: off
  std::optional<Held> held_;
  bool creating_ = false;
  bool commandWaiting_ = false;  // a command came while the creation was out
  std::chrono::milliseconds nextRetry_ = kFirstRetry;
  std::optional<Error> failure_;
  // The service's answers may come after this manager is gone; they find this expired.
  std::shared_ptr<PowerAssertionManager*> self_;
};

}  // namespace tarnwick
