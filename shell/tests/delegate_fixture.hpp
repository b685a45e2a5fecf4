// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// An AppDelegate on fakes that write what happens into one journal, so that tests can check the
// order of effects across services.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "engine/tests/fakes.hpp"
#include "shell/app_delegate.hpp"

namespace tarnwick::testing {

// Keeps each value as text, a bool being "true" or "false", so a test can fill in or compare the
// whole store as one map.
class FakeSettings final : public SettingsStore {
 public:
  explicit FakeSettings(Journal& journal) : journal_(journal) {}
  // A missing key reads as false, and so does any text other than exactly "true".
  bool boolForKey(std::string_view key) const override {
    auto it = values.find(std::string(key));
    return it != values.end() && it->second == "true";
  }
  // Tells a key that was never stored (nullopt) from one stored as an empty string.
  std::optional<std::string> stringForKey(std::string_view key) const override {
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  // Goes through setString, so a bool also leaves exactly one "store" entry and obeys failWrites.
  Status setBool(std::string_view key, bool value) override {
    return setString(key, value ? "true" : "false");
  }
  Status setString(std::string_view key, std::string_view value) override {
    // Recorded before the failure check: with failWrites the journal still shows the attempt,
    // while `values` keeps what it had.
    journal_.entries.push_back("store " + std::string(key) + "=" + std::string(value));
    if (failWrites) return Error{-ENOSPC, {}, "no space"};
    values[std::string(key)] = value;
    return Ok{};
  }
  std::map<std::string, std::string> values;
  bool failWrites = false;

 private:
  Journal& journal_;
};

// The system's table: what the test puts in `snapshot`, and the program's own assertions as
// the service holds them (unless the test says they are lost).
class JournalTable final : public AssertionTable {
 public:
  // Keeps a reference to the service, not a copy of its assertions, so each answer reflects what
  // is held at that moment.
  JournalTable(Journal& journal, const FakeAssertionService& own, std::int32_t ownPid)
      : journal_(journal), own_(own), ownPid_(ownPid) {}
  // Answers at once, or, with holdAnswers, when the test calls answer().
  void read(Read done) override {
    // Marks the request, not the answer. With holdAnswers the journal shows "scan" long before the
    // table reaches the delegate.
    journal_.entries.emplace_back("scan");
    if (holdAnswers) {
      waiting.push_back(std::move(done));
      return;
    }
    done(current());
  }
  // Answers the oldest waiting read with the table as it is now, not as it was when the read was
  // asked for. Returns false when none is waiting, which tests use to show that no further read
  // was made.
  bool answer() {
    if (waiting.empty()) return false;
    Read done = std::move(waiting.front());
    // Removed before the callback runs, because the callback may ask for another read and so
    // change `waiting` underneath.
    waiting.erase(waiting.begin());
    done(current());
    return true;
  }
  std::vector<Inhibition> current() const {
    std::vector<Inhibition> table = snapshot;
    if (!ownLost) {
      for (const auto& [id, created] : own_.created) {
        // `created` still lists assertions that have been released, so only those also in `held`
        // go into the table.
        if (!own_.held.contains(id)) continue;
        table.push_back({ProcessOwner{ownPid_}, created.first, true, "Tarnwick", created.second});
      }
    }
    return table;
  }
  std::vector<Inhibition> snapshot;
  bool ownLost = false;
  bool holdAnswers = false;
  std::vector<Read> waiting;

 private:
  Journal& journal_;
  const FakeAssertionService& own_;
  std::int32_t ownPid_;
};

// The tray item: what the shell last published, with the changes of the glyph and of the problem
// in the journal, as a tray would see them.
class FakeTrayItem final : public TrayItem {
 public:
  explicit FakeTrayItem(Journal& journal) : journal_(journal) {}
  void publish(const TrayView& view) override {
    const TrayView before = shown.value_or(TrayView{});
    if (view.problem != before.problem) {
      journal_.entries.push_back(view.problem ? "problem " + *view.problem : "no problem");
    }
    if (!shown || view.symbol != before.symbol || view.description != before.description) {
      journal_.entries.push_back("image " + view.symbol + " " + view.description);
    }
    if (!shown || view.menu != before.menu) ++menuChanges;
    shown = view;
    ++publications;
  }
  void listen(TrayIntents* listener) override { intents = listener; }
  // The menu as last published.
  [[nodiscard]] const std::vector<MenuEntry>& menu() const { return shown.value().menu; }

  std::optional<TrayView> shown;
  int publications = 0;
  int menuChanges = 0;             // publications whose menu differs from the one before
  TrayIntents* intents = nullptr;  // the desktop's hand

 private:
  Journal& journal_;
};

// A wall clock the test sets and moves on.
class FakeClock final : public WallClock {
 public:
  [[nodiscard]] TimePoint now() const override { return now_; }
  // Independent of time zone and locale: the time 1800000090 gives "@1800000090".
  [[nodiscard]] std::string timeOfDay(TimePoint at) const override {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch());
    return "@" + std::to_string(seconds.count());
  }
  // Holds one piece of work; a second call replaces the first. Nothing runs from here, even when
  // `at` has already passed: it waits for the next advance().
  void runAt(TimePoint at, std::function<void()> work) override {
    due_ = at;
    work_ = std::move(work);
  }
  // Leaves due_ as it was. Whether work waits is told by work_ alone, which is why due() looks at
  // that first.
  void cancel() override { work_ = nullptr; }
  [[nodiscard]] std::optional<TimePoint> due() const {
    return work_ ? std::optional(due_) : std::nullopt;
  }
  // Sets the time without running anything, even if the waiting work is now overdue. A later
  // advance() picks it up.
  void set(TimePoint now) { now_ = now; }
  // Moves the clock on, running the waiting work when it falls due.
  void advance(std::chrono::seconds by) {
    now_ += by;
    if (work_ && due_ <= now_) {
      // Taken out and cleared before it runs, so that work which calls runAt() again keeps its new
      // appointment. The explicit null is needed because a moved-from std::function has an
      // unspecified state. At most one piece of work runs in each call.
      std::function<void()> work = std::move(work_);
      work_ = nullptr;
      work();
    }
  }

 private:
  // The control tests repeat this value as kStart and compute their expected ends from it.
  TimePoint now_{std::chrono::seconds(1'800'000'000)};
  TimePoint due_;
  std::function<void()> work_;
};

class FakeLoginItem final : public LoginItem {
 public:
  explicit FakeLoginItem(Journal& journal) : journal_(journal) {}
  LoginItemStatus status() const override { return state; }
  Status registerItem() override {
    journal_.entries.emplace_back("login register");
    // A failure leaves `state` unchanged but is journalled like a success, so the attempt can
    // still be checked.
    if (fail) return Error{-EACCES, {}, "autostart"};
    state = LoginItemStatus::enabled;
    return Ok{};
  }
  Status unregisterItem() override {
    journal_.entries.emplace_back("login unregister");
    if (fail) return Error{-EACCES, {}, "autostart"};
    state = LoginItemStatus::notRegistered;
    return Ok{};
  }
  LoginItemStatus state = LoginItemStatus::notRegistered;
  bool fail = false;

 private:
  Journal& journal_;
};

class FakeUpdater final : public Updater {
 public:
  explicit FakeUpdater(Journal& journal) : journal_(journal) {}
  void start() override { journal_.entries.emplace_back("updater start"); }
  bool canCheckForUpdates() const override { return canCheck; }
  // Records the call whatever canCheck says. Keeping the command disabled is up to the menu.
  void checkForUpdates() override { journal_.entries.emplace_back("check for updates"); }
  bool canCheck = false;

 private:
  Journal& journal_;
};

class FakeApplication final : public Application {
 public:
  explicit FakeApplication(Journal& journal) : journal_(journal) {}
  // Only records, so the test goes on running after a quit.
  void terminate() override { journal_.entries.emplace_back("terminate"); }

 private:
  Journal& journal_;
};

class FakeNotifier final : public Notifier {
 public:
  explicit FakeNotifier(Journal& journal) : journal_(journal) {}
  void notify(std::string_view summary, std::string_view body) override {
    journal_.entries.push_back("notify " + std::string(summary) + " | " + std::string(body));
  }

 private:
  Journal& journal_;
};

class FakeAssertionChanges final : public AssertionChanges {
 public:
  explicit FakeAssertionChanges(Journal& journal) : journal_(journal) {}
  // Keeps one handler, the latest. It is not removed when the delegate goes, so change() can still
  // call it afterwards, and the handler has to cope with that.
  void subscribe(std::function<void()> onChange) override {
    journal_.entries.emplace_back("subscribe");
    handler = std::move(onChange);
  }
  // The assertion table changed, as the platform would say.
  void change() const {
    if (handler) handler();
  }
  std::function<void()> handler;

 private:
  Journal& journal_;
};

// A tray that is there from the start, unless the test says otherwise; it comes and goes when the
// test says so, as the platform would say it.
class FakeTray final : public TrayPresence {
 public:
  [[nodiscard]] bool trayShown() const override { return shown; }
  void subscribe(std::function<void()> onChange) override { handler = std::move(onChange); }
  void set(bool nowShown) {
    shown = nowShown;
    if (handler) handler();
  }
  bool shown = true;
  std::function<void()> handler;
};

// Whether the desktop holds the person's Suspend back, as a test sets it.
struct FakeSuspendHold final : SuspendHold {
  [[nodiscard]] bool heldBack() const override { return held; }
  bool held = false;
};

// Media players, applications and the power supply as a test sets them; each says when it is
// watched, as the platform's watchers would start and stop.
class FakeMedia final : public MediaPlayback {
 public:
  void start(std::function<void()> onChange) override {
    ++starts;
    handler = std::move(onChange);
  }
  int starts = 0;
  void stop() override { handler = nullptr; }
  [[nodiscard]] std::vector<std::string> playing() const override {
    return handler ? players : std::vector<std::string>{};
  }
  void set(std::vector<std::string> now) {
    players = std::move(now);
    if (handler) handler();
  }
  std::vector<std::string> players;
  std::function<void()> handler;
};

class FakeRunningApplications final : public ApplicationsRunning {
 public:
  void follow(std::vector<std::string> desktopIds, std::function<void()> onChange) override {
    followed = std::move(desktopIds);
    handler = followed.empty() ? nullptr : std::move(onChange);
  }
  [[nodiscard]] std::vector<Running> running() const override {
    std::vector<Running> found;
    for (const std::string& id : followed) {
      for (const Running& app : apps) {
        if (app.desktopId == id) found.push_back(app);
      }
    }
    return found;
  }
  void set(std::vector<Running> now) {
    apps = std::move(now);
    if (handler) handler();
  }
  std::vector<std::string> followed;
  std::vector<Running> apps;
  std::function<void()> handler;
};

class FakePower final : public PowerSupply {
 public:
  void start(std::function<void()> onChange) override {
    ++starts;
    handler = std::move(onChange);
  }
  int starts = 0;
  void stop() override { handler = nullptr; }
  [[nodiscard]] State state() const override { return handler ? now : State{}; }
  void set(State state) {
    now = state;
    if (handler) handler();
  }
  State now;
  std::function<void()> handler;
};

class FakeLoginMarks final : public LoginMarks {
 public:
  explicit FakeLoginMarks(Journal& journal) : journal_(journal) {}
  [[nodiscard]] bool marked(std::string_view name) const override {
    return marks.contains(std::string(name));
  }
  Status mark(std::string_view name) override {
    journal_.entries.push_back("mark " + std::string(name));
    if (fail) return Error{-EACCES, {}, "runtime folder"};
    marks.insert(std::string(name));
    return Ok{};
  }
  std::set<std::string> marks;
  bool fail = false;

 private:
  Journal& journal_;
};

// One line per entry: "---" a separator, "# label" a header; then the label with "[x]" for a
// check mark that is on, "(off)" when disabled, "^q" for a shortcut, ">" for a submenu, "<icon>"
// for an icon and "'tip'" for a tool tip.
inline std::vector<std::string> describe(const std::vector<MenuEntry>& menu) {
  std::vector<std::string> lines;
  for (const auto& entry : menu) {
    std::string line;
    switch (entry.kind) {
      case MenuEntry::Kind::separator:
        line = "---";
        break;
      case MenuEntry::Kind::header:
        line = "# " + entry.label;
        break;
      case MenuEntry::Kind::item:
        line = entry.label;
        if (entry.checked.value_or(false)) line += " [x]";
        if (!entry.enabled) line += " (off)";
        if (!entry.shortcut.empty()) line += " ^" + entry.shortcut;
        if (!entry.submenu.empty()) line += " >";
        if (entry.icon) line += " <" + entry.icon->source + ">";
        if (entry.toolTip) line += " '" + *entry.toolTip + "'";
        break;
    }
    lines.push_back(line);
  }
  return lines;
}

class AnAppDelegate : public ::testing::Test {
 protected:
  AppDelegate& delegate() {
    if (!delegate_) delegate_ = std::make_shared<AppDelegate>(platform);
    return *delegate_;
  }
  void destroyDelegate() { delegate_.reset(); }
  // Chooses `entry` in the menu, as the tray reports it.
  void choose(const MenuEntry& entry) {
    ASSERT_TRUE(entry.command) << entry.label;
    // A copy: the command replaces the menu it was chosen in.
    const MenuCommand command = *entry.command;
    delegate().run(command);
  }

  // Another process blocking what `prevents` says, under `name`.
  void blocker(std::int32_t pid, Prevents prevents, const std::string& name) {
    // Changes the table only. The delegate learns of it through a scan, either asked for by the
    // test or following changes.change().
    table.snapshot.push_back({ProcessOwner{pid}, prevents, true, name, "for a test"});
  }
  static constexpr Prevents kDisplay{.displaySleep = true};
  static constexpr Prevents kSystem{.systemSleep = true};

  Journal journal;
  FakeAssertionService assertions{journal};
  FakeTimer retryTimer;
  FakeTimer refreshTimer;
  JournalTable table{journal, assertions, 100};
  FakeApplications applications;
  AsciiCollator collator;
  FakeSettings settings{journal};
  FakeTrayItem trayItem{journal};
  FakeLoginItem loginItem{journal};
  FakeUpdater updater{journal};
  FakeApplication application{journal};
  FakeAssertionChanges changes{journal};
  FakeNotifier notifier{journal};
  FakeLog log{journal};
  FakeClock clock;
  FakeTray tray;
  FakeTimer trayTimer;
  FakeLoginMarks loginMarks{journal};
  FakeSuspendHold suspendHold;
  FakeMedia media;
  FakeRunningApplications runningApplications;
  FakePower power;
  // The fixture's fakes with other settings and another main loop.
  ShellPlatform platformWith(SettingsStore& store) {
    return ShellPlatform{.assertions = assertions,
                         .retryTimer = retryTimer,
                         .refreshTimer = refreshTimer,
                         .assertionTable = table,
                         .applications = applications,
                         .collator = collator,
                         .ownPid = 100,
                         .settings = store,
                         .trayItem = trayItem,
                         .loginItem = loginItem,
                         .updater = updater,
                         .application = application,
                         .assertionChanges = changes,
                         .notifier = notifier,
                         .log = log,
                         .clock = clock,
                         .tray = tray,
                         .trayTimer = trayTimer,
                         .loginMarks = loginMarks,
                         .suspendHold = suspendHold,
                         .media = media,
                         .runningApplications = runningApplications,
                         .power = power};
  }
  ShellPlatform platform = platformWith(settings);

 private:
  // The last member, so it is destroyed first, while the fakes that the delegate works with still
  // exist.
  std::shared_ptr<AppDelegate> delegate_;
};

// A launched delegate whose commands come from the control interface: the journal starts after
// the launch, and the state changes it announces are counted.
class AControlledAppDelegate : public AnAppDelegate {
 protected:
  void launch() {
    delegate().onStateChanged = [this] { ++stateChanges; };
    delegate().applicationDidFinishLaunching();
    journal.entries.clear();
    stateChanges = 0;
  }
  std::optional<std::string> statusText() { return trayItem.shown.value().statusText; }
  std::string glyph() { return trayItem.shown.value().symbol; }

  int stateChanges = 0;
};

}  // namespace tarnwick::testing
