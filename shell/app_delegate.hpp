// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/power_assertion_manager.hpp"
#include "engine/sleep_prevention_mode.hpp"
#include "shell/ports.hpp"
#include "shell/reasons.hpp"
#include "shell/translation.hpp"

namespace tarnwick {

// The platform services the shell runs on. Every reference outlives the delegate.
struct ShellPlatform {
  AssertionService& assertions;
  // When a failed assertion is tried again.
  Timer& retryTimer;
  // When the live refresh reads the assertion table after a change.
  Timer& refreshTimer;
  AssertionTable& assertionTable;
  const ApplicationLookup& applications;
  const Collator& collator;
  std::int32_t ownPid;
  SettingsStore& settings;
  // The program's item in the tray: what it shows, and the person's intents.
  TrayItem& trayItem;
  LoginItem& loginItem;
  Updater& updater;
  Application& application;
  AssertionChanges& assertionChanges;
  Notifier& notifier;
  Log& log;
  // When a period of prevention ends.
  WallClock& clock;
  // Whether a tray shows the item; when, after the start, none has come; whether the user has
  // been told so since they logged in.
  TrayPresence& tray;
  Timer& trayTimer;
  LoginMarks& loginMarks;
  // Whether the desktop holds the person's own Suspend back while the program keeps the
  // computer from sleeping by itself.
  const SuspendHold& suspendHold;
  // What the automatic rules follow.
  MediaPlayback& media;
  ApplicationsRunning& runningApplications;
  PowerSupply& power;
};

// What prevention is doing, as the control interface shows it.
struct PreventionState {
  bool enabled = false;  // on: by the person, for a period, or for a reason that holds
  SleepPreventionMode mode = SleepPreventionMode::idleSleep;
  bool held = false;                          // a lock is held for it
  std::optional<WallClock::TimePoint> until;  // when the person's own on ends by itself
  bool byPerson = false;                      // the person turned it on (perhaps for a period)
  std::vector<Reason> reasons;                // the other reasons it is on for
  // Paused for the battery, and the battery's charge then.
  bool paused = false;
  std::optional<double> battery;
  AutomaticRules rules;
  friend bool operator==(const PreventionState&, const PreventionState&) = default;
};

// Owns all state of the running program. One instance lives for the whole process, confined to
// the main thread. Create it with std::make_shared: the answers of the platform hold it weakly.
class AppDelegate final : public TrayIntents, public std::enable_shared_from_this<AppDelegate> {
 public:
  static constexpr std::string_view kEnabledKey = "enabled";
  static constexpr std::string_view kModeKey = "mode";
  // When a period of prevention ends: seconds since 1970 (UTC); empty or missing when it does not.
  static constexpr std::string_view kUntilKey = "until";
  // The automatic rules, as in "media;app:firefox-esr.desktop", and the battery floor ("20").
  static constexpr std::string_view kRulesKey = "auto";
  static constexpr std::string_view kBatteryFloorKey = "battery-floor";
  // The longest period that can be asked for.
  static constexpr std::chrono::seconds kLongestPeriod = std::chrono::hours(24 * 7);
  // How long a change of the assertion table waits for the ones that follow it.
  static constexpr std::chrono::milliseconds kRefreshDelay{500};
  // How long after the start a tray has to show the item before the user is told there is none:
  // a desktop starts its tray and the programs of the session side by side.
  static constexpr std::chrono::milliseconds kTrayDelay{5000};
  // What the user is told then, once a login.
  static constexpr std::string_view kNoTraySummary =
      N_("Tarnwick is running without a visible icon");
  static constexpr std::string_view kNoTrayBody = N_(
      "No tray for status icons runs in this session. On GNOME, install and enable the "
      "AppIndicator extension (gnome-shell-extension-appindicator). Meanwhile, tarnwick --status "
      "and tarnwick --toggle work.");
  static constexpr std::string_view kNoTrayMark = "no-tray-told";
  // Said beside the item while it keeps the computer from sleeping by itself on a desktop that
  // then refuses the person's own Suspend too.
  static constexpr std::string_view kSuspendHeldBack =
      N_("Suspend from the menu is held back while Tarnwick is on");
  // The summary of the notification that says the lock cannot be had.
  static constexpr std::string_view kProblemSummary = N_("Tarnwick cannot keep the computer awake");

  // Reads the two settings. Takes no lock, shows nothing, starts nothing.
  explicit AppDelegate(ShellPlatform& platform);
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // The launch sequence, run once when the main loop starts.
  void applicationDidFinishLaunching();

  // Reads the assertion table without waiting; when it answers, the glyph and the open menu are
  // drawn from that one reading. A scan asked for while one is out follows it.
  void scan();
  // Draws the glyph from `enabled` and the last scan of other processes' assertions (kept
  // current by the live refresh).
  void updateStatusIcon();

  // A new status menu from the state of this moment.
  [[nodiscard]] std::vector<MenuEntry> buildStatusMenu();
  // The blocker section of the status menu, from the last scan.
  [[nodiscard]] std::vector<MenuEntry> blockerMenuItems();

  // The commands of the status menu.
  void toggleEnabled();
  void selectMode(SleepPreventionMode mode);
  void activateBlocker(const std::shared_ptr<RunningApplication>& application);
  void toggleStartAtLogin();

  // The person's intents, as the tray reports them. A left click turns prevention on or off.
  // The menu shows the last scan at once at each opening, and a fresh one when it answers (a
  // reading that is out already is fresh enough: trays announce one opening more than once).
  // A choice runs its command. Trays keep a copy of the menu and show it at the next opening
  // before they hear of any change, so after a click or a choice the menu is built afresh and
  // kept current as an open one until the tray says it closed.
  void activate() override;
  void menuOpening() override;
  void menuClosed() override;
  void run(const MenuCommand& command) override;
  // An activation token the desktop gave for the intent it reports next (xdg-activation: under
  // Wayland a window comes to the front only with one). A token is good for one click and no
  // other: the click it came with, or the choice made in the menu whose opening it came with.
  // A left click uses it up (it brings nothing to the front), so does a choice, and a menu that
  // opens again without one of its own leaves the last one's behind.
  void activationTokenGiven(std::string token) override;

  // The commands of the control interface, each carried out as the menu's own: the settings
  // stored, the lock brought in line, the glyph drawn. Turning on, off or toggling ends a
  // period; turning on for a while starts one, or replaces the one that runs.
  void turnOn();
  void turnOff();
  void turnOnFor(std::chrono::seconds duration);
  void chooseMode(SleepPreventionMode mode);
  [[nodiscard]] PreventionState preventionState() const;
  // A process keeps prevention on while it runs (tarnwick --run, --while), from now until
  // processEnded() with the key returned. The person's off wins over it as over any reason.
  std::string processStarted(Reason::Kind kind, std::string name);
  void processEnded(std::string_view key);
  // The automatic rules, each named as normalizedRule() reads it; stored at once. Whether it
  // changed anything (a name that is no rule changes nothing).
  bool addAutomaticRule(const std::string& name);
  bool removeAutomaticRule(const std::string& name);
  void setBatteryFloor(std::optional<int> floor);
  // Runs whenever preventionState() may have changed.
  std::function<void()> onStateChanged;

  // Live refresh, for every change of the assertion table: one scan, kRefreshDelay after the
  // first change of a burst (the scan covers the changes that follow it meanwhile).
  void assertionsChanged();
  // Replaces the blocker section of the open menu, if one is open.
  void refreshOpenMenu();

  // Whether prevention is on (for whatever reason), and whether a lock is wanted for it: on and
  // not paused for the battery.
  [[nodiscard]] bool enabled() const { return enabled_ || reasons_.any(); }
  [[nodiscard]] bool preventing() const { return enabled() && !paused(); }
  [[nodiscard]] bool paused() const;
  [[nodiscard]] SleepPreventionMode mode() const { return mode_; }
  [[nodiscard]] const std::string& appName() const { return appName_; }
  [[nodiscard]] const PowerAssertionManager& powerManager() const { return powerManager_; }
  // Whether the menu counts as open: kept current by the live refresh.
  [[nodiscard]] bool menuOpen() const { return menuOpen_; }
  // What the tray was last given to show.
  [[nodiscard]] const TrayView& view() const { return view_; }

  // The glyph's symbol name for a prevention state and whether another process was found.
  static std::string_view statusSymbolName(bool enabled, bool othersFound);
  // The glyph while prevention is on but no lock could be taken for it.
  static constexpr std::string_view kProblemSymbolName = "pill.fill.warning";
  // Why prevention is on and not honoured, as the user is told; none while all is well.
  [[nodiscard]] const std::optional<std::string>& problem() const { return problem_; }
  // The sentence that says so, for the reason `error` gives.
  static std::string problemSentence(const Error& error);

 private:
  void scanned(Result<std::vector<Inhibition>> table);
  void assertionStateChanged();
  void trayChanged();
  void noTrayCame();
  // The menu built afresh, shown and kept current until the tray says it closed.
  void showFreshMenu();
  // The status menu, and how many entries its blocker section has (from index 1).
  std::vector<MenuEntry> statusMenu(std::size_t& sectionSize);
  // The glyph and the status text, into the view to be published.
  void drawGlyph();
  void writeStatusText();
  void replaceOpenMenusSection();
  // Gives the tray the view as it now is.
  void publish();
  void modeChanged();
  void store(const Status& written);
  // The person's own switch, stored; off turns off every reason that holds now.
  void setEnabled(bool on);
  // The lock, the glyph and the control interface, after a reason started or ended or the
  // battery changed.
  void reasonsChanged();
  // Asks the power assertion manager for the lock, or to let it go, when that changed.
  void bringLockInLine();
  void readRules();
  void storeRules();
  void followRules();
  void mediaChanged();
  void applicationsChanged();
  // Ends the period that runs, if one does, storing that it has ended.
  void endPeriod();
  void periodEnded();
  void showPeriod();
  void showStatusText();
  void stateChanged();
  // The token for the choice being made in the menu, once: none when the desktop gave none.
  std::string takeActivationToken();

  ShellPlatform& platform_;
  const std::string appName_ = "Tarnwick";
  PowerAssertionManager powerManager_;
  bool launched_ = false;  // nothing is shown before the launch
  bool menuOpen_ = false;
  TrayView view_;
  std::size_t sectionSize_ = 0;  // the blocker section's entries in view_.menu, from index 1
  Updater& updaterController_;
  bool enabled_;  // the person's own switch
  SleepPreventionMode mode_;
  Reasons reasons_;
  AutomaticRules rules_;
  std::uint64_t processes_ = 0;  // processes that came, for their keys
  // What the watchers follow now.
  bool followingMedia_ = false;
  std::vector<std::string> followedApplications_;
  bool followingPower_ = false;
  bool lockWanted_ = false;           // as last asked of the power assertion manager
  std::vector<Reason> shownReasons_;  // as the glyph and the control interface last showed them
  std::optional<long> shownPause_;    // the charge shown while paused (-1: not known)
  std::vector<PowerAssertionManager::ExternalBlocker> blockers_;  // from the last scan
  bool sectionShowsEnabled_ = false;  // the state the last blocker section was built for
  bool scanning_ = false;
  bool scanAgain_ = false;
  bool refreshPending_ = false;
  std::optional<std::string> problem_;
  std::optional<WallClock::TimePoint> until_;
  std::optional<std::string> givenToken_;  // not yet claimed by a click or a menu's opening
  std::optional<std::string> menuToken_;   // the one the open (or last closed) menu came with
  bool menuClosed_ = false;                // since the last opening
};

}  // namespace tarnwick
