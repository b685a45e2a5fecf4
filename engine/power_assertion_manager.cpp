#include "engine/power_assertion_manager.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace tarnwick {
namespace {

// The types under which the system may list an assertion of `mode`: the one it was created as,
// and the kind of sleep it prevents, as the blocker scan reads it.
bool listsAs(SleepPreventionMode mode, std::string_view type) {
  if (type == mode.assertionType()) return true;
  return mode == SleepPreventionMode::displaySleep ? type == "PreventUserIdleDisplaySleep"
                                                   : type == "PreventUserIdleSystemSleep";
}

bool isText(const AssertionDictionary& assertion, std::string_view key, std::string_view text) {
  return std::any_of(assertion.begin(), assertion.end(), [&](const auto& entry) {
    const auto* value = std::get_if<std::string>(&entry.second);
    return entry.first == key && value != nullptr && *value == text;
  });
}

}  // namespace

std::string PowerAssertionManager::assertionName(SleepPreventionMode mode) {
  return std::string("Tarnwick: ").append(mode.rawValue());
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
  service_.create(mode.assertionType(), kAssertionLevelOn, assertionName(mode),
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

void PowerAssertionManager::confirm(const AssertionSnapshot& table, std::int32_t ownPid) {
  if (!held_ || creating_) return;
  const std::string name = assertionName(held_->mode);
  for (const SnapshotEntry& entry : table) {
    if (entry.pid != ownPid || !entry.assertions) continue;
    for (const AssertionDictionary& assertion : *entry.assertions) {
      const bool typed = std::any_of(assertion.begin(), assertion.end(), [&](const auto& item) {
        const auto* type = std::get_if<std::string>(&item.second);
        return item.first == "AssertType" && type != nullptr && listsAs(held_->mode, *type);
      });
      if (typed && (isText(assertion, "AssertName", name) ||
                    isText(assertion, "HumanReadableReason", name))) {
        nextRetry_ = kFirstRetry;
        return;
      }
    }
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
