// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// Platform pieces that do nothing: a tray item that shows nothing anywhere and reports no intent,
// and no registry of applications.

#include <memory>

#include "engine/running_application.hpp"
#include "shell/ports.hpp"

namespace tarnwick {

class NoTrayItem final : public TrayItem {
 public:
  void publish(const TrayView&) override {}
  void listen(TrayIntents*) override {}
};

class NoRunningApplications final : public ApplicationLookup {
 public:
  std::shared_ptr<RunningApplication> runningApplication(std::int32_t) const override {
    return nullptr;
  }
  std::shared_ptr<RunningApplication> applicationWithDesktopId(std::string_view) const override {
    return nullptr;
  }
};

}  // namespace tarnwick
