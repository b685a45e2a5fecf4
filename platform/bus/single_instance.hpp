// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

#include "engine/error.hpp"
#include "platform/bus/sd_bus.hpp"

namespace tarnwick {

// The well-known name that one Tarnwick of a session owns on its session bus.
inline constexpr const char* kInstanceBusName = "org.tarnwick.Tarnwick";

enum class InstanceClaim { ours, alreadyRunning };

// Claims the session's instance name; the claim lasts as long as `sessionBus` stays connected.
Result<InstanceClaim> claimSessionInstance(sd_bus* sessionBus);

}  // namespace tarnwick
