#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/power_assertion_manager.hpp"
#include "engine/sleep_prevention_mode.hpp"
#include "shell/menu.hpp"
#include "shell/ports.hpp"
#include "shell/serial_queue.hpp"

namespace tarnwick {

// The platform services the shell runs on. Every reference outlives the delegate.
struct ShellPlatform {
  AssertionService& assertions;
  AssertionTable& assertionTable;
  const ApplicationLookup& applications;
  const Collator& collator;
  std::int32_t ownPid;
  SettingsStore& settings;
  StatusBar& statusBar;
  const InputEvents& events;
  LoginItem& loginItem;
  Updater& updater;
  Application& application;
  AssertionChanges& assertionChanges;
  Log& log;
};

// Owns all state of the running program. One instance lives for the whole process, confined to
// the main thread.
class AppDelegate final : public MenuDelegate {
 public:
  static constexpr std::string_view kEnabledKey = "enabled";
  static constexpr std::string_view kModeKey = "mode";
  // Marks every item of the blocker section, so that it can be found again in an open menu.
  static constexpr int kBlockerItemTag = 1;

  // Reads the two settings. Takes no lock, shows nothing, starts nothing.
  explicit AppDelegate(ShellPlatform& platform);
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // The launch sequence, run once when the main loop starts.
  void applicationDidFinishLaunching();

  // Draws the glyph from `enabled` and a fresh scan of other processes' assertions.
  void updateStatusIcon();
  // A click on the status item's button: the right button or control opens the menu, any other
  // click turns prevention on or off.
  void statusItemClicked();

  // A new status menu from the state of this moment.
  [[nodiscard]] std::shared_ptr<Menu> buildStatusMenu();
  // The blocker section of the status menu, from a fresh scan.
  [[nodiscard]] std::vector<std::shared_ptr<MenuItem>> blockerMenuItems();

  // The commands of the status menu.
  void toggleEnabled();
  void selectMode(MenuItem& sender);
  void activateBlocker(MenuItem& sender);
  void toggleStartAtLogin();

  void menuWillOpen(const std::shared_ptr<Menu>& menu) override { openMenu_ = menu; }
  void menuDidClose(const std::shared_ptr<Menu>&) override { openMenu_.reset(); }

  [[nodiscard]] bool enabled() const { return enabled_; }
  [[nodiscard]] SleepPreventionMode mode() const { return mode_; }
  [[nodiscard]] const std::string& appName() const { return appName_; }
  [[nodiscard]] const PowerAssertionManager& powerManager() const { return powerManager_; }
  [[nodiscard]] const StatusItem* statusItem() const { return statusItem_.get(); }
  [[nodiscard]] const std::shared_ptr<Menu>& openMenu() const { return openMenu_; }

  // The glyph's symbol name for a prevention state and whether another process was found.
  static std::string_view statusSymbolName(bool enabled, bool othersFound);

 private:
  [[nodiscard]] std::vector<PowerAssertionManager::ExternalBlocker> externalBlockers() const;
  void openStatusMenu();
  void modeChanged();
  void store(const Status& written);

  ShellPlatform& platform_;
  const std::string appName_ = "Tarnwick";
  PowerAssertionManager powerManager_;
  std::shared_ptr<StatusItem> statusItem_;
  std::shared_ptr<Menu> openMenu_;
  Updater& updaterController_;
  bool enabled_;
  SleepPreventionMode mode_;
  SerialQueue notifyQueue_{"assertion-notify"};
};

}  // namespace tarnwick
