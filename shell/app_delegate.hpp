#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
  // When a failed assertion is tried again.
  RetryTimer& retryTimer;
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
  MainLoop& mainLoop;
  Log& log;
  // Makes notifyQueue; tests put a queue here whose time they drive.
  std::function<std::unique_ptr<TaskQueue>(std::string label)> makeQueue = &SerialQueue::create;
};

// Owns all state of the running program. One instance lives for the whole process, confined to
// the main thread, except for refreshPending, which only notifyQueue touches. Create it with
// std::make_shared: the live refresh holds it weakly.
class AppDelegate final : public MenuDelegate, public std::enable_shared_from_this<AppDelegate> {
 public:
  static constexpr std::string_view kEnabledKey = "enabled";
  static constexpr std::string_view kModeKey = "mode";
  // Marks every item of the blocker section, so that it can be found again in an open menu.
  static constexpr int kBlockerItemTag = 1;
  // How long a change of the assertion table waits for the ones that follow it.
  static constexpr std::chrono::milliseconds kRefreshDelay{500};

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

  // Live refresh. On notifyQueue, for every change of the assertion table: schedules one
  // refresh, unless one is already due.
  static void scheduleRefresh(const std::weak_ptr<AppDelegate>& weakSelf);
  // On notifyQueue, when the refresh is due: hands the glyph and the open menu to the main loop.
  static void performRefresh(const std::weak_ptr<AppDelegate>& weakSelf);
  // Replaces the blocker section of the open menu, if one is open.
  void refreshOpenMenu();

  [[nodiscard]] bool enabled() const { return enabled_; }
  [[nodiscard]] SleepPreventionMode mode() const { return mode_; }
  [[nodiscard]] const std::string& appName() const { return appName_; }
  [[nodiscard]] const PowerAssertionManager& powerManager() const { return powerManager_; }
  [[nodiscard]] const StatusItem* statusItem() const { return statusItem_.get(); }
  [[nodiscard]] const std::shared_ptr<Menu>& openMenu() const { return openMenu_; }

  // The glyph's symbol name for a prevention state and whether another process was found.
  static std::string_view statusSymbolName(bool enabled, bool othersFound);

 private:
  [[nodiscard]] std::vector<PowerAssertionManager::ExternalBlocker> externalBlockers();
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
  std::unique_ptr<TaskQueue> notifyQueue_;
  bool refreshPending_ = false;  // notifyQueue only
};

}  // namespace tarnwick
