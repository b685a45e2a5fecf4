#include "shell/app_delegate.hpp"

namespace tarnwick {
namespace {

SleepPreventionMode storedMode(const SettingsStore& settings) {
  auto mode =
      SleepPreventionMode::fromRawValue(settings.stringForKey(AppDelegate::kModeKey).value_or(""));
  // Anything but the display mode, including nothing at all, means idle sleep.
  return mode.value_or(SleepPreventionMode::idleSleep);
}

}  // namespace

AppDelegate::AppDelegate(ShellPlatform& platform)
    : platform_(platform),
      powerManager_(platform.assertions, platform.log),
      updaterController_(platform.updater),
      enabled_(platform.settings.boolForKey(kEnabledKey)),
      mode_(storedMode(platform.settings)) {}

void AppDelegate::applicationDidFinishLaunching() {
  // A tray item has neither a window nor a task-bar entry, so there is no activation policy to
  // set: the program is an accessory from the start.
  statusItem_ = platform_.statusBar.statusItem();
  if (StatusButton* button = statusItem_ ? statusItem_->button() : nullptr) {
    button->setAction([this] { statusItemClicked(); });
  }
  updateStatusIcon();
  powerManager_.updateAssertion(enabled_, mode_);
  updaterController_.start();
  platform_.assertionChanges.subscribe([this] {
    // Live refresh of the glyph and of an open menu starts from here, on notifyQueue.
    notifyQueue_.async([] {});
  });
}

std::vector<PowerAssertionManager::ExternalBlocker> AppDelegate::externalBlockers() const {
  return PowerAssertionManager::externalBlockers(BlockerScanSources{
      platform_.assertionTable, platform_.ownPid, platform_.applications, platform_.collator});
}

std::string_view AppDelegate::statusSymbolName(bool enabled, bool othersFound) {
  if (enabled) return othersFound ? "pills.fill" : "pill.fill";
  return othersFound ? "pills" : "pill";
}

void AppDelegate::updateStatusIcon() {
  // The scan runs even when there is nothing to draw on.
  const bool othersFound = !externalBlockers().empty();
  const std::string_view symbol = statusSymbolName(enabled_, othersFound);
  StatusButton* button = statusItem_ ? statusItem_->button() : nullptr;
  if (button == nullptr) return;
  button->setImage(symbol, appName_);
}

void AppDelegate::statusItemClicked() { toggleEnabled(); }

void AppDelegate::toggleEnabled() {
  enabled_ = !enabled_;
  if (auto stored = platform_.settings.setBool(kEnabledKey, enabled_); !stored) {
    platform_.log.diagnostic("could not save the setting: " + stored.error().describe());
  }
  powerManager_.updateAssertion(enabled_, mode_);
  updateStatusIcon();
}

}  // namespace tarnwick
