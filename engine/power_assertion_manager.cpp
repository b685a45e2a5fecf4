#include "engine/power_assertion_manager.hpp"

#include <string>

namespace tarnwick {

void PowerAssertionManager::updateAssertion(bool enabled, SleepPreventionMode mode) {
  if (assertion_) {
    log_.progress("disabling sleep mode");
    // Whatever the release says, the identifier is gone: a release is never retried.
    (void)service_.release(*assertion_);
    assertion_.reset();
  }
  if (!enabled) return;

  log_.progress(std::string("Setting sleep to ").append(mode.rawValue()));
  const std::string name = std::string("Tarnwick: ").append(mode.rawValue());
  auto created = service_.create(mode.assertionType(), kAssertionLevelOn, name);
  if (created) {
    assertion_ = *created;
  } else {
    log_.diagnostic("could not keep the computer awake: " + created.error().describe());
  }
}

}  // namespace tarnwick
