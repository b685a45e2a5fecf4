// SPDX-License-Identifier: GPL-3.0-or-later

#include "shell/app_delegate.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <utility>

#include "engine/display_text.hpp"
#include "shell/translation.hpp"

namespace tarnwick {
namespace {

SleepPreventionMode storedMode(const SettingsStore& settings) {
  auto mode =
      SleepPreventionMode::fromRawValue(settings.stringForKey(AppDelegate::kModeKey).value_or(""));
  // Anything but the display mode, including nothing at all, means idle sleep.
  return mode.value_or(SleepPreventionMode::idleSleep);
}

// Whether two scans would show the same blocker section.
bool sameBlockers(const std::vector<PowerAssertionManager::ExternalBlocker>& a,
                  const std::vector<PowerAssertionManager::ExternalBlocker>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    if (x.title != y.title || x.preventsDisplaySleep != y.preventsDisplaySleep) return false;
    if (!x.app || !y.app) return !x.app && !y.app;
    return x.app == y.app ||
           (x.app->localizedName() == y.app->localizedName() && x.app->icon() == y.app->icon() &&
            x.app->activationPolicy() == y.app->activationPolicy());
  });
}

// The two groups of the blocker section, in the order they are shown, each with its header while
// the program keeps the computer awake too and while it does not.
struct BlockerGroup {
  bool preventsDisplaySleep;
  const char* also;
  const char* others;
};
constexpr std::array<BlockerGroup, 2> kBlockerGroups{{
    {true, N_("Also Preventing Display Sleep"), N_("Other Apps Preventing Display Sleep")},
    {false, N_("Also Preventing System Sleep"), N_("Other Apps Preventing System Sleep")},
}};

// The mode as the menu names it; what is stored is its English name, whatever the language.
const char* modeLabel(SleepPreventionMode mode) {
  return mode == SleepPreventionMode::displaySleep ? tr(N_("Prevent Display Sleep"))
                                                   : tr(N_("Prevent Idle Sleep"));
}

// The end of a period as stored: whole seconds since 1970, nothing else.
std::optional<WallClock::TimePoint> storedUntil(const SettingsStore& settings) {
  const std::string text = settings.stringForKey(AppDelegate::kUntilKey).value_or("");
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::int64_t seconds = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  return WallClock::TimePoint(std::chrono::seconds(seconds));
}

// "Keeping the display awake while make runs", "... while Firefox plays media".
std::string whileSentence(bool display, const Reason& reason) {
  if (reason.kind == Reason::Kind::media) {
    return fill(display ? tr("Keeping the display awake while %s plays media")
                        : tr("Keeping the computer awake while %s plays media"),
                {reason.name});
  }
  return fill(display ? tr("Keeping the display awake while %s runs")
                      : tr("Keeping the computer awake while %s runs"),
              {reason.name});
}

std::string pausedSentence(const std::optional<double>& percentage) {
  if (!percentage) return tr("Paused: battery");
  // TRANSLATORS: the battery's charge in percent.
  return fill(tr("Paused: battery at %s %%"), {std::to_string(std::lround(*percentage))});
}

std::string untilText(WallClock::TimePoint until) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(until.time_since_epoch()).count());
}

}  // namespace

AppDelegate::AppDelegate(ShellPlatform& platform)
    : platform_(platform),
      powerManager_(platform.assertions, platform.log, platform.retryTimer),
      updaterController_(platform.updater),
      enabled_(platform.settings.boolForKey(kEnabledKey)),
      mode_(storedMode(platform.settings)),
      until_(storedUntil(platform.settings)) {
  powerManager_.onStateChange = [this] { assertionStateChanged(); };
  readRules();
}

// Rules that cannot be read are said once, and the rest are kept.
void AppDelegate::readRules() {
  std::vector<std::string> ignored;
  rules_ = parseRules(platform_.settings.stringForKey(kRulesKey).value_or(""), ignored);
  for (const std::string& entry : ignored) {
    platform_.log.diagnostic("the settings file's rule '" + displayText(entry) +
                             "' is not one Tarnwick knows: it is ignored");
  }
  const std::string floor = platform_.settings.stringForKey(kBatteryFloorKey).value_or("");
  rules_.batteryFloor = parseBatteryFloor(floor);
  if (!floor.empty() && floor != "off" && !rules_.batteryFloor) {
    platform_.log.diagnostic("the settings file's battery floor '" + displayText(floor) +
                             "' is not a percentage from 1 to 99: it is ignored");
  }
}

AppDelegate::~AppDelegate() {
  platform_.trayItem.listen(nullptr);
  platform_.media.stop();
  platform_.runningApplications.follow({}, nullptr);
  platform_.power.stop();
  platform_.refreshTimer.stop();
  platform_.trayTimer.stop();
  platform_.clock.cancel();
}

void AppDelegate::applicationDidFinishLaunching() {
  // A tray item has neither a window nor a task-bar entry, so there is no activation policy to
  // set: the program is an accessory from the start.
  // A period that ended while the program was not running ended as if it had been: off.
  if (until_ && (!enabled_ || *until_ <= platform_.clock.now())) {
    if (enabled_) {
      enabled_ = false;
      store(platform_.settings.setBool(kEnabledKey, false));
    }
    endPeriod();
  }
  view_.description = appName_;
  // Trays read the menu as soon as the item is theirs, and one that finds it empty offers its
  // own menu instead of asking for ours: a menu is in place from the start.
  view_.menu = statusMenu(sectionSize_);
  drawGlyph();
  launched_ = true;
  platform_.trayItem.listen(this);
  showPeriod();
  lockWanted_ = preventing();
  powerManager_.updateAssertion(lockWanted_, mode_);
  followRules();
  updaterController_.start();
  platform_.assertionChanges.subscribe([weakSelf = weak_from_this()] {
    if (const auto self = weakSelf.lock()) self->assertionsChanged();
  });
  // Without a tray the program runs unseen: if none has come a while after the start, the user
  // is told, for once.
  platform_.tray.subscribe([weakSelf = weak_from_this()] {
    if (const auto self = weakSelf.lock()) self->trayChanged();
  });
  if (!platform_.tray.trayShown()) platform_.trayTimer.start(kTrayDelay, [this] { noTrayCame(); });
  scan();
}

void AppDelegate::trayChanged() {
  if (platform_.tray.trayShown()) platform_.trayTimer.stop();
}

// Said on standard error at every start without a tray; as a notification only the first time
// since the user logged in, so that a desktop the user keeps without a tray on purpose is not
// told again at every start of the day's session.
void AppDelegate::noTrayCame() {
  if (platform_.tray.trayShown()) return;
  const bool told = platform_.loginMarks.marked(kNoTrayMark);
  if (!told) {
    // A mark that cannot be kept costs a notification more at the next start, nothing else.
    if (const Status marked = platform_.loginMarks.mark(kNoTrayMark); !marked) {
      platform_.log.diagnostic("cannot note that the user was told there is no tray: " +
                               marked.error().describe());
    }
    platform_.notifier.notify(tr(kNoTraySummary.data()), tr(kNoTrayBody.data()));
  }
  platform_.log.diagnostic(
      std::string(
          "no tray shows the icon: no status notifier watcher with a host in this session") +
      (told ? " (the user was told at an earlier start)" : "") +
      "; tarnwick --status and tarnwick --toggle work meanwhile");
}

void AppDelegate::assertionsChanged() {
  // The scan of the refresh that is due covers this change too.
  if (refreshPending_) return;
  refreshPending_ = true;
  platform_.refreshTimer.start(kRefreshDelay, [this] {
    // Cleared before anything is read: a change from now on makes a refresh of its own.
    refreshPending_ = false;
    scan();
  });
}

// Only the blocker section of an open menu follows the table: the rest shows the state of its
// opening, as it was built.
void AppDelegate::refreshOpenMenu() {
  replaceOpenMenusSection();
  publish();
}

void AppDelegate::replaceOpenMenusSection() {
  if (!menuOpen_) return;
  std::vector<MenuEntry>& menu = view_.menu;
  const auto first = menu.begin() + 1;
  menu.erase(first, first + static_cast<std::ptrdiff_t>(sectionSize_));
  std::vector<MenuEntry> section = blockerMenuItems();
  sectionSize_ = section.size();
  menu.insert(menu.begin() + 1, std::make_move_iterator(section.begin()),
              std::make_move_iterator(section.end()));
}

void AppDelegate::scan() {
  if (scanning_) {
    scanAgain_ = true;
    return;
  }
  scanning_ = true;
  platform_.assertionTable.read(
      [weakSelf = weak_from_this()](Result<std::vector<Inhibition>> table) {
        if (const auto self = weakSelf.lock()) self->scanned(std::move(table));
      });
}

void AppDelegate::scanned(Result<std::vector<Inhibition>> table) {
  scanning_ = false;
  std::vector<PowerAssertionManager::ExternalBlocker> blockers;
  if (table) {
    // Each reading also tells whether the program's own assertion is still there.
    powerManager_.confirm(*table, platform_.ownPid);
    blockers = PowerAssertionManager::externalBlockers(*table, platform_.ownPid,
                                                       platform_.applications, platform_.collator);
  }
  // An open menu changes only when what it would show does: a tray lays it out anew each time.
  const bool changed = !sameBlockers(blockers, blockers_) || sectionShowsEnabled_ != preventing();
  blockers_ = std::move(blockers);
  // The glyph and the menu from the one reading, shown together.
  drawGlyph();
  if (changed) replaceOpenMenusSection();
  publish();
  if (scanAgain_) {
    scanAgain_ = false;
    scan();
  }
}

std::string_view AppDelegate::statusSymbolName(bool enabled, bool othersFound) {
  if (enabled) return othersFound ? "pills.fill" : "pill.fill";
  return othersFound ? "pills" : "pill";
}

void AppDelegate::updateStatusIcon() {
  drawGlyph();
  publish();
}

void AppDelegate::drawGlyph() {
  const bool othersFound = !blockers_.empty();
  view_.symbol = problem_ ? kProblemSymbolName : statusSymbolName(preventing(), othersFound);
  writeStatusText();
}

void AppDelegate::publish() {
  if (launched_) platform_.trayItem.publish(view_);
}

namespace {

// Why the lock cannot be had, in the words the person reads: the whole sentence beside the
// item, and the body of its notification under kProblemSummary.
struct ProblemWords {
  const char* sentence;
  const char* body;
};
constexpr std::array<ProblemWords, 4> kProblems{{
    {N_("Tarnwick cannot keep the computer awake: the login manager does not answer. It will "
        "keep trying."),
     N_("The login manager does not answer. It will keep trying.")},
    {N_("Tarnwick cannot keep the computer awake: the login manager is not running. It will keep "
        "trying."),
     N_("The login manager is not running. It will keep trying.")},
    {N_("Tarnwick cannot keep the computer awake: the login manager does not allow it. It will "
        "keep trying."),
     N_("The login manager does not allow it. It will keep trying.")},
    {N_("Tarnwick cannot keep the computer awake: the login manager refused. It will keep "
        "trying."),
     N_("The login manager refused. It will keep trying.")},
}};

const ProblemWords& problemOf(const Error& error) {
  // A D-Bus error's name, which may be followed by its message in brackets.
  const auto named = [&error](std::string_view suffix) {
    const std::string name = "org.freedesktop.DBus.Error." + std::string(suffix);
    return error.name == name || error.name.starts_with(name + " ");
  };
  if (error.code == -ETIMEDOUT || named("NoReply") || named("Timeout")) return kProblems[0];
  if (named("ServiceUnknown") || named("NameHasNoOwner") || error.code == -ENOENT ||
      error.code == -ECONNREFUSED || error.code == -ECONNRESET || error.code == -ENOMEDIUM) {
    return kProblems[1];
  }
  if (named("AccessDenied") || error.code == -EACCES || error.code == -EPERM) return kProblems[2];
  return kProblems[3];
}

}  // namespace

std::string AppDelegate::problemSentence(const Error& error) {
  return tr(problemOf(error).sentence);
}

// The lock is held, or being taken, or failed: what the user sees and is told follows. A
// failure is said once per episode (until the lock is held again or prevention is turned off),
// on standard error and as a notification; its end, silently.
void AppDelegate::assertionStateChanged() {
  std::optional<std::string> problem;
  if (preventing() && powerManager_.wantedButNotHeld() && powerManager_.lastFailure()) {
    problem = problemSentence(*powerManager_.lastFailure());
  }
  stateChanged();
  if (problem == problem_) return;
  const bool begins = problem && !problem_;
  problem_ = std::move(problem);
  if (begins) {
    const Error& failure = *powerManager_.lastFailure();
    platform_.log.diagnostic(*problem_ + " (" + failure.describe() + ")");
    platform_.notifier.notify(tr(kProblemSummary.data()), tr(problemOf(failure).body));
  }
  // Once the episode has begun, a failure whose reason changes only changes the words.
  view_.problem = problem_;
  updateStatusIcon();
}

void AppDelegate::activate() {
  // The click the token came with brings nothing to the front.
  givenToken_.reset();
  menuToken_.reset();
  toggleEnabled();
  showFreshMenu();
}

void AppDelegate::menuOpening() {
  // Trays announce one opening more than once: only a token given since, or a close in between,
  // makes it another.
  if (givenToken_) {
    menuToken_ = std::exchange(givenToken_, std::nullopt);
  } else if (menuClosed_) {
    menuToken_.reset();
  }
  menuClosed_ = false;
  showFreshMenu();
  // What the desktop does not announce is looked at when the person looks.
  platform_.assertionChanges.lookAgain();
  if (!scanning_) scan();
}

void AppDelegate::menuClosed() {
  menuOpen_ = false;
  // The menu's token is kept past its close: Qt's menus close before they report the choice.
  menuClosed_ = true;
}

void AppDelegate::run(const MenuCommand& command) {
  switch (command.kind) {
    case MenuCommand::Kind::toggle:
      toggleEnabled();
      break;
    case MenuCommand::Kind::selectMode:
      selectMode(command.mode);
      break;
    case MenuCommand::Kind::activateBlocker:
      activateBlocker(command.application);
      break;
    case MenuCommand::Kind::startAtLogin:
      toggleStartAtLogin();
      break;
    case MenuCommand::Kind::checkForUpdates:
      updaterController_.checkForUpdates();
      break;
    case MenuCommand::Kind::quit:
      // Nothing more is shown on the way out.
      platform_.application.terminate();
      return;
  }
  showFreshMenu();
}

void AppDelegate::showFreshMenu() {
  if (!launched_) return;
  view_.menu = statusMenu(sectionSize_);
  menuOpen_ = true;
  publish();
}

void AppDelegate::activationTokenGiven(std::string token) {
  if (!token.empty()) givenToken_ = std::move(token);
}

std::string AppDelegate::takeActivationToken() {
  std::optional<std::string> token = std::exchange(givenToken_, std::nullopt);
  if (!token) token = menuToken_;
  menuToken_.reset();
  return token.value_or("");
}

std::vector<MenuEntry> AppDelegate::buildStatusMenu() {
  std::size_t sectionSize = 0;
  return statusMenu(sectionSize);
}

std::vector<MenuEntry> AppDelegate::statusMenu(std::size_t& sectionSize) {
  using Kind = MenuCommand::Kind;
  std::vector<MenuEntry> menu;
  auto& prevent =
      menu.emplace_back(MenuEntry::item(tr("Prevent Sleep"), MenuCommand::of(Kind::toggle)));
  prevent.checked = enabled();

  std::vector<MenuEntry> section = blockerMenuItems();
  sectionSize = section.size();
  menu.insert(menu.end(), std::make_move_iterator(section.begin()),
              std::make_move_iterator(section.end()));
  menu.push_back(MenuEntry::separator());

  auto& startAtLogin =
      menu.emplace_back(MenuEntry::item(tr("Start at Login"), MenuCommand::of(Kind::startAtLogin)));
  startAtLogin.checked = platform_.loginItem.status() == LoginItemStatus::enabled;

  auto& modes = menu.emplace_back(MenuEntry::item(tr("Mode"), std::nullopt));
  for (SleepPreventionMode mode : SleepPreventionMode::allCases) {
    auto& item =
        modes.submenu.emplace_back(MenuEntry::item(modeLabel(mode), MenuCommand::selecting(mode)));
    item.checked = mode == mode_;
  }
  menu.push_back(MenuEntry::separator());

  auto& check = menu.emplace_back(
      MenuEntry::item(tr("Check for Updates\u2026"), MenuCommand::of(Kind::checkForUpdates)));
  check.enabled = updaterController_.canCheckForUpdates();

  menu.emplace_back(MenuEntry::item(fill(tr("Quit %s"), {appName_}), MenuCommand::of(Kind::quit)))
      .shortcut = "q";
  return menu;
}

std::vector<MenuEntry> AppDelegate::blockerMenuItems() {
  const auto& blockers = blockers_;
  sectionShowsEnabled_ = preventing();
  std::vector<MenuEntry> items;
  for (const auto& [preventsDisplaySleep, also, others] : kBlockerGroups) {
    std::vector<const PowerAssertionManager::ExternalBlocker*> group;
    for (const auto& blocker : blockers) {
      if (blocker.preventsDisplaySleep == preventsDisplaySleep) group.push_back(&blocker);
    }
    if (group.empty()) continue;

    items.push_back(MenuEntry::separator());
    items.push_back(MenuEntry::header(tr(preventing() ? also : others)));
    for (const auto* blocker : group) {
      auto& item = items.emplace_back(MenuEntry::item(blocker->title, std::nullopt));
      const auto& app = blocker->app;
      using Policy = RunningApplication::ActivationPolicy;
      if (app && app->activationPolicy() == Policy::outOfReach) {
        // Listed as the application it is, and not offered: under Wayland only the
        // application itself can bring its windows forward. dbusmenu has no tooltip that trays
        // draw; the reason goes where screen readers find it.
        item.enabled = false;
        if (auto icon = app->icon()) item.icon = MenuIcon{*icon, 16, 16};
        const std::string name = displayText(app->localizedName().value_or(""));
        item.toolTip = fill(tr("Tarnwick cannot bring %s to the front in this session"),
                            {name.empty() ? blocker->title : name});
      } else if (!app || app->activationPolicy() == Policy::prohibited) {
        item.enabled = false;
      } else {
        item.command = MenuCommand::activating(app);
        if (auto icon = app->icon()) item.icon = MenuIcon{*icon, 16, 16};
        if (const std::string name = displayText(app->localizedName().value_or(""));
            !name.empty()) {
          item.toolTip = fill(tr("Bring %s to the front"), {name});
        }
      }
    }
  }
  return items;
}

void AppDelegate::store(const Status& written) {
  // A setting that could not be saved is lost at the next start; the command goes on.
  if (!written)
    platform_.log.diagnostic("could not save the settings: " + written.error().describe());
}

void AppDelegate::toggleEnabled() { setEnabled(!enabled()); }

void AppDelegate::setEnabled(bool on) {
  enabled_ = on;
  store(platform_.settings.setBool(kEnabledKey, enabled_));
  if (!on) reasons_.dismissAll();
  endPeriod();
  bringLockInLine();
  updateStatusIcon();
  stateChanged();
}

void AppDelegate::turnOn() {
  if (!enabled_) {
    setEnabled(true);
  } else if (until_) {
    endPeriod();
    stateChanged();
  }
}

void AppDelegate::turnOff() {
  if (enabled()) setEnabled(false);
}

void AppDelegate::turnOnFor(std::chrono::seconds duration) {
  duration = std::clamp(duration, std::chrono::seconds(1), kLongestPeriod);
  until_ = platform_.clock.now() + duration;
  const bool wasEnabled = enabled_;
  enabled_ = true;
  if (!wasEnabled) store(platform_.settings.setBool(kEnabledKey, true));
  store(platform_.settings.setString(kUntilKey, untilText(*until_)));
  showPeriod();
  bringLockInLine();
  if (!wasEnabled) updateStatusIcon();
  stateChanged();
}

void AppDelegate::chooseMode(SleepPreventionMode mode) {
  mode_ = mode;
  modeChanged();
}

PreventionState AppDelegate::preventionState() const {
  const PowerSupply::State power = platform_.power.state();
  return {.enabled = enabled(),
          .mode = mode_,
          .held = powerManager_.assertion().has_value(),
          .until = enabled_ ? until_ : std::nullopt,
          .byPerson = enabled_,
          .reasons = reasons_.counting(),
          .paused = enabled() && paused(),
          .battery = enabled() && paused() ? power.percentage : std::nullopt,
          .rules = rules_};
}

void AppDelegate::endPeriod() {
  if (!until_) return;
  until_.reset();
  platform_.clock.cancel();
  store(platform_.settings.setString(kUntilKey, ""));
  showPeriod();
}

void AppDelegate::periodEnded() {
  // The person's own on ends as if they had clicked; the reasons that hold go on counting.
  if (!enabled_) return;
  enabled_ = false;
  store(platform_.settings.setBool(kEnabledKey, false));
  endPeriod();
  bringLockInLine();
  updateStatusIcon();
  stateChanged();
}

// The period's end on the item, and its timer: the end is a time on the wall clock, so a
// computer that sleeps meanwhile does not make the period longer.
void AppDelegate::showPeriod() {
  if (enabled_ && until_) platform_.clock.runAt(*until_, [this] { periodEnded(); });
  showStatusText();
}

// The item's text beside its name: the period's end, and what the desktop holds back while the
// program keeps the computer awake, each on a line of its own.
void AppDelegate::showStatusText() {
  writeStatusText();
  publish();
}

void AppDelegate::writeStatusText() {
  std::string text;
  const auto addLine = [&text](std::string_view line) {
    if (!text.empty()) text += '\n';
    text += line;
  };
  const bool display = mode_ == SleepPreventionMode::displaySleep;
  if (enabled() && paused()) {
    addLine(pausedSentence(platform_.power.state().percentage));
  } else {
    if (enabled_ && until_) {
      // TRANSLATORS: a time of day, as in 15:30.
      addLine(fill(display ? tr("Keeping the display awake until %s")
                           : tr("Keeping the computer awake until %s"),
                   {platform_.clock.timeOfDay(*until_)}));
    }
    for (const Reason& reason : reasons_.counting()) addLine(whileSentence(display, reason));
  }
  if (preventing() && mode_ == SleepPreventionMode::idleSleep && platform_.suspendHold.heldBack()) {
    addLine(tr(kSuspendHeldBack.data()));
  }
  view_.statusText = text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
}

void AppDelegate::stateChanged() {
  if (onStateChanged) onStateChanged();
}

void AppDelegate::selectMode(SleepPreventionMode mode) {
  mode_ = mode;
  modeChanged();
}

void AppDelegate::modeChanged() {
  store(platform_.settings.setString(kModeKey, mode_.rawValue()));
  lockWanted_ = preventing();
  powerManager_.updateAssertion(lockWanted_, mode_);
  showPeriod();
  stateChanged();
}

void AppDelegate::activateBlocker(const std::shared_ptr<RunningApplication>& application) {
  if (application) application->activate(takeActivationToken());
}

void AppDelegate::toggleStartAtLogin() {
  LoginItem& loginItem = platform_.loginItem;
  // A failure changes nothing of ours, and the check mark is read afresh at the next opening;
  // what went wrong is said, as for a setting that could not be saved.
  const bool starting = loginItem.status() != LoginItemStatus::enabled;
  const Status changed = starting ? loginItem.registerItem() : loginItem.unregisterItem();
  if (!changed) {
    platform_.log.diagnostic(std::string(starting ? "could not start Tarnwick at login: "
                                                  : "could not stop starting Tarnwick at login: ") +
                             changed.error().describe());
  }
}

void AppDelegate::bringLockInLine() {
  if (preventing() == lockWanted_) return;
  lockWanted_ = preventing();
  powerManager_.updateAssertion(lockWanted_, mode_);
}

bool AppDelegate::paused() const {
  const PowerSupply::State power = platform_.power.state();
  return pausedForBattery(rules_.batteryFloor, power.onBattery, power.percentage);
}

std::string AppDelegate::processStarted(Reason::Kind kind, std::string name) {
  std::string key = "process " + std::to_string(++processes_);
  reasons_.add(Reason{.kind = kind, .key = key, .name = std::move(name)});
  reasonsChanged();
  return key;
}

void AppDelegate::processEnded(std::string_view key) {
  reasons_.remove(key);
  reasonsChanged();
}

bool AppDelegate::addAutomaticRule(const std::string& name) {
  const auto rule = normalizedRule(name);
  if (!rule || !addRule(rules_, *rule)) return false;
  storeRules();
  followRules();
  stateChanged();
  return true;
}

bool AppDelegate::removeAutomaticRule(const std::string& name) {
  const auto rule = normalizedRule(name);
  if (!rule || !removeRule(rules_, *rule)) return false;
  storeRules();
  followRules();
  stateChanged();
  return true;
}

void AppDelegate::setBatteryFloor(std::optional<int> floor) {
  if (floor == rules_.batteryFloor) return;
  rules_.batteryFloor = floor;
  store(platform_.settings.setString(kBatteryFloorKey, floor ? std::to_string(*floor) : "off"));
  followRules();
  reasonsChanged();
}

void AppDelegate::storeRules() {
  store(platform_.settings.setString(kRulesKey, formatRules(rules_)));
}

// Each watcher runs only while a rule needs it; what it says from then on is a reason, or the
// battery's state.
void AppDelegate::followRules() {
  const auto weakSelf = weak_from_this();
  // A watcher that runs already goes on as it is: starting it again would forget what it knows.
  if (rules_.media != followingMedia_) {
    followingMedia_ = rules_.media;
    if (rules_.media) {
      platform_.media.start([weakSelf] {
        if (const auto self = weakSelf.lock()) self->mediaChanged();
      });
    } else {
      platform_.media.stop();
    }
  }
  if (rules_.applications != followedApplications_) {
    followedApplications_ = rules_.applications;
    platform_.runningApplications.follow(rules_.applications, [weakSelf] {
      if (const auto self = weakSelf.lock()) self->applicationsChanged();
    });
  }
  if (rules_.batteryFloor.has_value() != followingPower_) {
    followingPower_ = rules_.batteryFloor.has_value();
    if (followingPower_) {
      platform_.power.start([weakSelf] {
        if (const auto self = weakSelf.lock()) self->reasonsChanged();
      });
    } else {
      platform_.power.stop();
    }
  }
  // What a watcher no longer follows no longer counts.
  mediaChanged();
  applicationsChanged();
}

void AppDelegate::mediaChanged() {
  std::vector<Reason> playing;
  if (rules_.media) {
    for (const std::string& name : platform_.media.playing()) {
      playing.push_back({.kind = Reason::Kind::media, .key = "media " + name, .name = name});
    }
  }
  reasons_.set(Reason::Kind::media, std::move(playing));
  reasonsChanged();
}

void AppDelegate::applicationsChanged() {
  std::vector<Reason> running;
  for (const auto& application : platform_.runningApplications.running()) {
    running.push_back({.kind = Reason::Kind::application,
                       .key = "application " + application.desktopId,
                       .name = application.name});
  }
  reasons_.set(Reason::Kind::application, std::move(running));
  reasonsChanged();
}

void AppDelegate::reasonsChanged() {
  if (!launched_) return;
  // What is shown of the reasons and of a pause: a change of anything else shows nothing new.
  std::vector<Reason> counting = reasons_.counting();
  const std::optional<double> charge = platform_.power.state().percentage;
  const std::optional<long> pause =
      enabled() && paused() ? std::optional(charge ? std::lround(*charge) : -1L) : std::nullopt;
  if (counting == shownReasons_ && pause == shownPause_ && preventing() == lockWanted_) return;
  shownReasons_ = std::move(counting);
  shownPause_ = pause;
  bringLockInLine();
  updateStatusIcon();
  stateChanged();
}

}  // namespace tarnwick
