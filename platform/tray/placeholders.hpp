#pragma once

// Platform pieces that do nothing yet: a status bar with nowhere to show an item, no input
// events, an updater with nothing to check, no notice of assertion changes and no registry of
// applications.

#include <memory>

#include "engine/running_application.hpp"
#include "shell/ports.hpp"

namespace tarnwick {

class ButtonlessStatusBar final : public StatusBar {
 public:
  std::shared_ptr<StatusItem> statusItem() override {
    struct Item final : StatusItem {
      StatusButton* button() override { return nullptr; }
      void setMenu(std::shared_ptr<Menu>) override {}
    };
    return std::make_shared<Item>();
  }
};

class NoInputEvents final : public InputEvents {
 public:
  std::optional<Type> currentEventType() const override { return std::nullopt; }
  bool controlKeyHeld() const override { return false; }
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
