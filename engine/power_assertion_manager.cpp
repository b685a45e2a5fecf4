// SPDX-License-Identifier: GPL-3.0-or-later

#include "engine/power_assertion_manager.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace tarnwick {
namespace {

// Whether an inhibition prevents what a lock of `mode` is taken to prevent.
bool preventsAsWanted(Prevents prevents, SleepPreventionMode mode) {
  const Prevents wanted = mode.prevents();
  return (wanted.displaySleep && prevents.displaySleep) ||
         (wanted.systemSleep && prevents.systemSleep);
}

}  // namespace

std::string PowerAssertionManager::assertionName(SleepPreventionMode mode) {
  return std::string(kNamePrefix).append(mode.rawValue());
}

PowerAssertionManager::PowerAssertionManager(AssertionService& service, Log& log, Timer& retry)
    : service_(service),
      log_(log),
      retry_(retry),
      self_(std::make_shared<PowerAssertionManager*>(this)) {}

PowerAssertionManager::~PowerAssertionManager() { retry_.stop(); }

void PowerAssertionManager::updateAssertion(bool enabled, SleepPreventionMode mode) {
  wanted_ = enabled ? std::optional(mode) : std::nullopt;
  retry_.stop();
  nextRetry_ = kFirstRetry;
  failure_.reset();
  if (creating_) {
    // Carried out when the answer comes, on whatever it brings.
    commandWaiting_ = true;
    changed();
    return;
  }
  apply();
}

void PowerAssertionManager::apply() {
  if (held_) {
    log_.progress("disabling sleep mode");
    // Whatever the release says, the identifier is gone: a release is never retried.
    (void)service_.release(held_->id);
    held_.reset();
  }
  if (!wanted_) {
    failure_.reset();
    changed();
    return;
  }
  log_.progress(std::string("Setting sleep to ").append(wanted_->rawValue()));
  create(*wanted_);
}

void PowerAssertionManager::create(SleepPreventionMode mode) {
  creating_ = true;
  changed();
  service_.create(mode.prevents(), assertionName(mode),
                  [weak = std::weak_ptr(self_), mode](Result<AssertionId> result) {
                    if (const auto self = weak.lock()) (*self)->created(std::move(result), mode);
                  });
}

void PowerAssertionManager::created(Result<AssertionId> result, SleepPreventionMode mode) {
  creating_ = false;
  if (result) {
    held_ = Held{*result, mode};
    failure_.reset();
  } else {
    // Whoever shows the state says why (lastFailure()); said here too, it would be said twice.
    failure_ = result.error();
  }
  if (commandWaiting_) {
    commandWaiting_ = false;
    apply();
    return;
  }
  if (!held_ && wanted_) tryAgainLater();
  changed();
}

void PowerAssertionManager::confirm(const std::vector<Inhibition>& table, std::int32_t ownPid) {
  if (!held_ || creating_) return;
  const std::string reason = assertionName(held_->mode);
  const bool listed = std::any_of(table.begin(), table.end(), [&](const Inhibition& inhibition) {
    const auto* process = std::get_if<ProcessOwner>(&inhibition.owner);
    return process != nullptr && process->pid == ownPid &&
           preventsAsWanted(inhibition.prevents, held_->mode) && inhibition.why == reason;
  });
  if (listed) {
    nextRetry_ = kFirstRetry;
    return;
  }
  // Lost where it was held (its service restarted without its state, say): taken again, after
  // the same growing delay as a failed creation, so that a system that never lists it is not
  // asked over and over.
  if (nextRetry_ == kFirstRetry) {
    log_.diagnostic("the lock that keeps the computer awake is gone; taking it again");
  }
  (void)service_.release(held_->id);
  held_.reset();
  tryAgainLater();
  changed();
}

void PowerAssertionManager::tryAgainLater() {
  retry_.start(nextRetry_, [this] {
    if (wanted_ && !held_ && !creating_) create(*wanted_);
  });
  nextRetry_ = std::min(nextRetry_ * 2, kLastRetry);
}

void PowerAssertionManager::changed() {
  if (onStateChange) onStateChange();
}

}  // namespace tarnwick
