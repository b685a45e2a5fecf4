// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/bus/single_instance.hpp"

namespace tarnwick {

Result<InstanceClaim> claimSessionInstance(sd_bus* sessionBus) {
  // Neither queued for the name nor willing to give it up: whoever holds it is the one.
  const int r = sd_bus_request_name(sessionBus, kInstanceBusName, 0);
  if (r == -EEXIST || r == -EALREADY) {
    return r == -EEXIST ? InstanceClaim::alreadyRunning : InstanceClaim::ours;
  }
  if (r < 0) return errnoError(r, std::string("claiming ") + kInstanceBusName);
  return InstanceClaim::ours;
}

}  // namespace tarnwick
