// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

#include <functional>
#include <vector>

#include "engine/error.hpp"
#include "engine/inhibition.hpp"

namespace tarnwick {

// The system's inhibitions, in no particular order, as the platform reads them from whatever
// the system offers. Reads the table afresh on each call, without waiting: `done` runs once, on
// the main loop, with what was read or why nothing was (at once when the table cannot even be
// asked).
class AssertionTable {
 public:
  using Read = std::function<void(Result<std::vector<Inhibition>>)>;
  virtual ~AssertionTable() = default;
  virtual void read(Read done) = 0;
};

}  // namespace tarnwick
