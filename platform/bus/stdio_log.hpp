// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

#include <string_view>

#include "engine/power_assertion_manager.hpp"

namespace tarnwick {

// Progress lines go to standard output, each flushed at once so that a reader sees it when it
// happens; diagnostics go to standard error.
class StdioLog final : public Log {
 public:
  void progress(std::string_view line) override;
  void diagnostic(std::string_view line) override;
};

}  // namespace tarnwick
