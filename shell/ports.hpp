// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// What the shell needs of the desktop, each behind a small interface of its own, so that the
// shell runs the same against the real platform and against the fakes of the tests.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "shell/tray_view.hpp"

namespace tarnwick {

// The program's persisted settings, a value per key.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // False when the key is absent; otherwise the boolean reading of what is stored.
  [[nodiscard]] virtual bool boolForKey(std::string_view key) const = 0;
  // None when the key is absent.
  [[nodiscard]] virtual std::optional<std::string> stringForKey(std::string_view key) const = 0;
  virtual Status setBool(std::string_view key, bool value) = 0;
  virtual Status setString(std::string_view key, std::string_view value) = 0;
};

// What the person does with the tray item, as the tray reports it.
class TrayIntents {
 public:
  virtual ~TrayIntents() = default;
  // A left click on the icon.
  virtual void activate() = 0;
  // The tray is about to show the menu (trays say so more than once for one opening).
  virtual void menuOpening() = 0;
  // The tray closed the menu. Some never say so.
  virtual void menuClosed() = 0;
  // An entry of the menu was chosen.
  virtual void run(const MenuCommand& command) = 0;
  // An activation token the desktop gives the item for the intent it reports next: the click
  // itself, or the opening of the menu a choice is made in (xdg-activation: the right to bring a
  // window to the front, once). Desktops that give none never call it.
  virtual void activationTokenGiven(std::string token) = 0;
};

// The program's item in the tray.
class TrayItem {
 public:
  virtual ~TrayItem() = default;
  // Shows `view` from now on.
  virtual void publish(const TrayView& view) = 0;
  // Where the person's intents go from now on (none: nowhere).
  virtual void listen(TrayIntents* intents) = 0;
};

enum class LoginItemStatus : int {
  notRegistered = 0,
  enabled = 1,
  requiresApproval = 2,
  notFound = 3,  // the program cannot name itself to be started
};

// Starting the program when the user logs in.
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  [[nodiscard]] virtual LoginItemStatus status() const = 0;
  virtual Status registerItem() = 0;
  virtual Status unregisterItem() = 0;
};

// The running program as a whole.
class Application {
 public:
  virtual ~Application() = default;
  // Ends the program with status 0.
  virtual void terminate() = 0;
};

// Whether the desktop has a tray that shows the status item: one that watches status items, with
// a host that draws them.
class TrayPresence {
 public:
  virtual ~TrayPresence() = default;
  [[nodiscard]] virtual bool trayShown() const = 0;
  // `onChange` runs on the main loop whenever trayShown() may have changed, for the life of the
  // process.
  virtual void subscribe(std::function<void()> onChange) = 0;
};

// Whether the person's own Suspend is held back by the inhibition that keeps the system from
// sleeping by itself, as of the table's last reading: so on a desktop whose session manager
// turns any inhibition of suspend into a lock that holds against everyone, its own user
// included. Nothing else the program holds does that.
class SuspendHold {
 public:
  virtual ~SuspendHold() = default;
  [[nodiscard]] virtual bool heldBack() const = 0;
};

// Marks that last until the user logs out: what is said once a login is not said again.
class LoginMarks {
 public:
  virtual ~LoginMarks() = default;
  // Whether `name` was marked since the user logged in.
  [[nodiscard]] virtual bool marked(std::string_view name) const = 0;
  virtual Status mark(std::string_view name) = 0;
};

// Tells the user something in passing (a desktop notification).
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void notify(std::string_view summary, std::string_view body) = 0;
};

class Updater {
 public:
  virtual ~Updater() = default;
  virtual void start() = 0;
  // Whether a check can start now.
  [[nodiscard]] virtual bool canCheckForUpdates() const = 0;
  // A check the user asked for.
  virtual void checkForUpdates() = 0;
};

// Tells when the system's table of power assertions may have changed.
class AssertionChanges {
 public:
  virtual ~AssertionChanges() = default;
  // `onChange` runs on the main loop for every change, for the life of the process.
  virtual void subscribe(std::function<void()> onChange) = 0;
  // Looks again at what changes without saying so; a change found runs `onChange`.
  virtual void lookAgain() {}
};

// The wall clock: what time it is, and work to be done at a time of day, however long the
// computer sleeps in between.
class WallClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~WallClock() = default;
  [[nodiscard]] virtual TimePoint now() const = 0;
  // The time as the user reads it on their clock, "15:30"; with the day when it is not today.
  [[nodiscard]] virtual std::string timeOfDay(TimePoint at) const = 0;
  // Runs `work` on the main loop once `at` has come (soon when it has passed already); starting
  // again replaces what was waiting.
  virtual void runAt(TimePoint at, std::function<void()> work) = 0;
  virtual void cancel() = 0;
};

// The session's media players, as MPRIS shows them: which of them play now. Nothing is watched
// until start(), so that a session without a rule for media costs nothing.
class MediaPlayback {
 public:
  virtual ~MediaPlayback() = default;
  // From now on, `onChange` runs on the main loop whenever playing() may have changed.
  virtual void start(std::function<void()> onChange) = 0;
  // Stops watching; playing() is empty from now on.
  virtual void stop() = 0;
  // The names of the players that play now (PlaybackStatus "Playing"), as they call themselves,
  // each once, in order; empty when none plays or none could be read.
  [[nodiscard]] virtual std::vector<std::string> playing() const = 0;
};

// The applications that run in the user's session, by desktop id ("firefox-esr.desktop").
class ApplicationsRunning {
 public:
  struct Running {
    std::string desktopId;
    std::string name;  // as the person knows it: the desktop entry's Name, else the id
    friend bool operator==(const Running&, const Running&) = default;
  };
  virtual ~ApplicationsRunning() = default;
  // Follows the applications `desktopIds` names from now on, `onChange` running on the main loop
  // whenever running() may have changed; an empty list stops following any.
  virtual void follow(std::vector<std::string> desktopIds, std::function<void()> onChange) = 0;
  // Those of them that run now, in the order of the list followed.
  [[nodiscard]] virtual std::vector<Running> running() const = 0;
};

// The computer's power supply, as UPower shows it. Nothing is watched until start().
class PowerSupply {
 public:
  struct State {
    bool onBattery = false;
    std::optional<double> percentage;  // the battery's charge, from 0 to 100, when known
    friend bool operator==(const State&, const State&) = default;
  };
  virtual ~PowerSupply() = default;
  virtual void start(std::function<void()> onChange) = 0;
  virtual void stop() = 0;
  [[nodiscard]] virtual State state() const = 0;
};

// The main thread's event loop.
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Runs `work` on the main loop soon. Callable from any thread.
  virtual void post(std::function<void()> work) = 0;
};

}  // namespace tarnwick
