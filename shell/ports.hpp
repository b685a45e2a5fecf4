#pragma once

// What the shell needs of the desktop, each behind a small interface of its own, so that the
// shell runs the same against the real platform and against the fakes of the tests.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.hpp"
#include "shell/menu.hpp"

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

// The button of a status item: it shows a glyph and reports clicks.
class StatusButton {
 public:
  virtual ~StatusButton() = default;
  // The glyph of that symbol name, described by `description` for assistive technology.
  virtual void setImage(std::string_view symbolName, std::string_view description) = 0;
  // Runs `action` when a mouse button is released over the button.
  virtual void setAction(std::function<void()> action) = 0;
  // That the item needs the user's attention, and why in a sentence (none: all is well).
  virtual void setProblem(std::optional<std::string> problem) = 0;
  // A sentence on the state of things, shown when the user points at the item while there is no
  // problem to show (none: nothing more than the description).
  virtual void setStatusText(std::optional<std::string> text) = 0;
  // Runs `receive` with each activation token the desktop gives the item for a click it is
  // about to report, the click itself or the opening of the menu a choice is made in
  // (xdg-activation: the right to bring a window to the front, once). Desktops that give none
  // never run it.
  virtual void setActivationTokenReceiver(std::function<void(std::string)> receive) = 0;
  // Shows the menu attached to the item. Returns once the menu has closed where the platform
  // shows menus itself, or at once where the desktop shows them when it chooses.
  virtual void performClick() = 0;
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // None while there is nothing that can show the item.
  [[nodiscard]] virtual StatusButton* button() = 0;
  // The menu that opening the item shows; none detaches it.
  virtual void setMenu(std::shared_ptr<Menu> menu) = 0;
};

// The input event being handled, as far as the desktop tells.
class InputEvents {
 public:
  enum class Type { leftMouseUp, rightMouseUp, other };
  virtual ~InputEvents() = default;
  [[nodiscard]] virtual std::optional<Type> currentEventType() const = 0;
  // Whether the control key is held at this moment.
  [[nodiscard]] virtual bool controlKeyHeld() const = 0;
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

class StatusBar {
 public:
  virtual ~StatusBar() = default;
  virtual std::shared_ptr<StatusItem> statusItem() = 0;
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

// The main thread's event loop.
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Runs `work` on the main loop soon. Callable from any thread.
  virtual void post(std::function<void()> work) = 0;
};

}  // namespace tarnwick
