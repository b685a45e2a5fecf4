// The program in the real GNOME 43 desktop, used as a user uses it there: its icon in the top
// bar (the AppIndicator extension), a double click on it to turn prevention on and off, a single
// click to open its menu, and the effects checked where GNOME keeps them (gnome-session's
// inhibitors) and where logind keeps its locks. Another application inhibits through
// gnome-session as GNOME applications do, and shows in the program's menu under its name while
// the menu is open. One desktop serves every test of this binary; each test starts the program
// afresh. A screenshot of the open menu is kept in the build folder. TARNWICK_PROGRAM names another
// build of the program to test, such as an installed one.

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "platform/bus/sd_bus.hpp"
#include "platform/tests/support/command_line.hpp"
#include "platform/tests/support/files.hpp"
#include "platform/tests/support/gnome_desktop.hpp"
#include "platform/tests/support/private_buses.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::GnomeDesktop;
using testing::Inhibitor;
using testing::PrivateBuses;
using testing::Rect;
using testing::Subprocess;
using testing::waitForFile;
using Inhibitors = std::vector<Inhibitor>;
using Clock = std::chrono::steady_clock;
using MenuEntry = GnomeDesktop::MenuEntry;

// How soon the open menu follows gnome-session's announcement of a change: the program gathers
// the changes of half a second after the first of a burst into one refresh, then reads the
// lists again and redraws; on two cores beside a shell that renders in software that took up
// to 0.33 s more here.
constexpr auto kLive = 1000ms;
// gnome-session's inhibit flags.
constexpr std::uint32_t kSuspend = 4;
constexpr std::uint32_t kIdle = 8;

std::string program() {
  const char* other = std::getenv("TARNWICK_PROGRAM");
  return other != nullptr && *other != '\0' ? other : TARNWICK_BINARY;
}

// gnome-session's view of who inhibits, and the program's menu as dbusmenu gives it, read on a
// connection of the test's own. Every wait re-checks after each signal either of them sends.
class SessionView {
 public:
  struct GnomeInhibitor {
    std::string appId;
    std::string reason;
    std::uint32_t flags = 0;
    friend bool operator==(const GnomeInhibitor&, const GnomeInhibitor&) = default;
  };

  explicit SessionView(const std::string& address) {
    sd_bus* raw = nullptr;
    check(sd_bus_new(&raw), "sd_bus_new");
    bus_.reset(raw);
    check(sd_bus_set_address(raw, address.c_str()), "address");
    check(sd_bus_set_bus_client(raw, 1), "bus client");
    check(sd_bus_set_method_call_timeout(raw, 5'000'000), "timeout");
    check(sd_bus_start(raw), "connect");
    sd_bus_slot* slot = nullptr;
    check(sd_bus_match_signal(raw, &slot, kGnome, nullptr, nullptr, nullptr, &onSignal, this),
          "match gnome-session");
    gnomeSignals_.reset(slot);
  }

  // The program's item: its signals count as changes, and menu() reads its menu.
  void follow(const std::string& item) {
    item_ = item;
    sd_bus_slot* slot = nullptr;
    check(sd_bus_match_signal(bus_.get(), &slot, item.c_str(), nullptr, nullptr, nullptr, &onSignal,
                              this),
          "match the item");
    itemSignals_.reset(slot);
    sd::BusError error;
    sd_bus_message* raw = nullptr;
    check(sd_bus_get_property(bus_.get(), item.c_str(), "/StatusNotifierItem",
                              "org.kde.StatusNotifierItem", "Menu", &error, &raw, "o"),
          "the item's Menu");
    const sd::Message reply(raw);
    const char* path = nullptr;
    check(sd_bus_message_read(raw, "o", &path), "read the item's Menu");
    menuPath_ = path;
  }

  std::optional<std::uint32_t> inhibitedActions() {
    sd::BusError error;
    std::uint32_t actions = 0;
    if (sd_bus_get_property_trivial(bus_.get(), kGnome, kGnomePath, kGnome, "InhibitedActions",
                                    &error, 'u', &actions) < 0) {
      return std::nullopt;
    }
    return actions;
  }

  // GetInhibitors and each inhibitor's application id, reason and flags; nullopt while an
  // inhibitor goes away under the reading.
  std::optional<std::vector<GnomeInhibitor>> inhibitors() {
    sd::BusError error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_call_method(bus_.get(), kGnome, kGnomePath, kGnome, "GetInhibitors", &error, &raw,
                           "") < 0) {
      return std::nullopt;
    }
    const sd::Message reply(raw);
    std::vector<std::string> paths;
    check(sd_bus_message_enter_container(raw, 'a', "o"), "read GetInhibitors");
    const char* path = nullptr;
    while (sd_bus_message_read_basic(raw, 'o', &path) > 0) paths.emplace_back(path);
    std::vector<GnomeInhibitor> found;
    for (const std::string& object : paths) {
      GnomeInhibitor inhibitor;
      for (const char* member : {"GetAppId", "GetReason"}) {
        sd_bus_message* answer = nullptr;
        if (sd_bus_call_method(bus_.get(), kGnome, object.c_str(), kInhibitor, member, &error,
                               &answer, "") < 0) {
          return std::nullopt;
        }
        const sd::Message text(answer);
        const char* value = nullptr;
        check(sd_bus_message_read(answer, "s", &value), member);
        (std::strcmp(member, "GetAppId") == 0 ? inhibitor.appId : inhibitor.reason) = value;
      }
      sd_bus_message* answer = nullptr;
      if (sd_bus_call_method(bus_.get(), kGnome, object.c_str(), kInhibitor, "GetFlags", &error,
                             &answer, "") < 0) {
        return std::nullopt;
      }
      const sd::Message flags(answer);
      check(sd_bus_message_read(answer, "u", &inhibitor.flags), "GetFlags");
      found.push_back(std::move(inhibitor));
    }
    return found;
  }

  // The labels of the top level of the program's menu, separators as "---", joined by '|'.
  std::string menu() {
    sd::BusError error;
    sd_bus_message* raw = nullptr;
    check(sd_bus_call_method(bus_.get(), item_.c_str(), menuPath_.c_str(), "com.canonical.dbusmenu",
                             "GetLayout", &error, &raw, "iias", 0, 1, 2, "label", "type"),
          "GetLayout");
    const sd::Message reply(raw);
    std::uint32_t revision = 0;
    check(sd_bus_message_read(raw, "u", &revision), "read revision");
    check(sd_bus_message_enter_container(raw, 'r', "ia{sv}av"), "enter root");
    check(sd_bus_message_skip(raw, "ia{sv}"), "skip root");
    check(sd_bus_message_enter_container(raw, 'a', "v"), "enter children");
    std::string labels;
    while (sd_bus_message_enter_container(raw, 'v', "(ia{sv}av)") > 0) {
      check(sd_bus_message_enter_container(raw, 'r', "ia{sv}av"), "enter child");
      check(sd_bus_message_skip(raw, "i"), "skip id");
      std::string label;
      std::string type;
      check(sd_bus_message_enter_container(raw, 'a', "{sv}"), "enter properties");
      while (sd_bus_message_enter_container(raw, 'e', "sv") > 0) {
        const char* key = nullptr;
        check(sd_bus_message_read(raw, "s", &key), "read key");
        const std::string name = key;
        if (name == "label" || name == "type") {
          const char* value = nullptr;
          check(sd_bus_message_read(raw, "v", "s", &value), "read value");
          (name == "label" ? label : type) = value;
        } else {
          check(sd_bus_message_skip(raw, "v"), "skip value");
        }
        check(sd_bus_message_exit_container(raw), "exit property");
      }
      check(sd_bus_message_exit_container(raw), "exit properties");
      check(sd_bus_message_skip(raw, "av"), "skip grandchildren");
      check(sd_bus_message_exit_container(raw), "exit child");
      check(sd_bus_message_exit_container(raw), "exit variant");
      labels += (type == "separator" ? std::string("---") : label) + "|";
    }
    return labels;
  }

  // When gnome-session last announced InhibitorAdded and InhibitorRemoved.
  std::optional<Clock::time_point> added() const { return added_; }
  std::optional<Clock::time_point> removed() const { return removed_; }
  void forgetAnnouncements() {
    added_.reset();
    removed_.reset();
  }

  // True once pred() holds: checked now and after each signal; false at the deadline.
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline = 10s) {
    const auto end = Clock::now() + deadline;
    for (;;) {
      const std::uint64_t seen = signals_;
      if (pred()) return true;
      for (;;) {
        const int r = sd_bus_process(bus_.get(), nullptr);
        check(r, "sd_bus_process");
        if (signals_ != seen) break;
        if (r > 0) continue;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now());
        if (left <= 0us) return pred();
        check(sd_bus_wait(bus_.get(), static_cast<std::uint64_t>(left.count())), "sd_bus_wait");
      }
    }
  }

 private:
  static constexpr const char* kGnome = "org.gnome.SessionManager";
  static constexpr const char* kGnomePath = "/org/gnome/SessionManager";
  static constexpr const char* kInhibitor = "org.gnome.SessionManager.Inhibitor";

  static void check(int r, const std::string& what) {
    if (r < 0) throw std::runtime_error("SessionView: " + what + ": " + std::strerror(-r));
  }

  static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<SessionView*>(userdata);
    ++self->signals_;
    if (sd_bus_message_is_signal(m, kGnome, "InhibitorAdded") > 0) self->added_ = Clock::now();
    if (sd_bus_message_is_signal(m, kGnome, "InhibitorRemoved") > 0) self->removed_ = Clock::now();
    return 0;
  }

  sd::Bus bus_;
  sd::Slot gnomeSignals_;
  sd::Slot itemSignals_;
  std::string item_;
  std::string menuPath_;
  std::uint64_t signals_ = 0;
  std::optional<Clock::time_point> added_;
  std::optional<Clock::time_point> removed_;
};

std::string describe(const std::optional<std::vector<SessionView::GnomeInhibitor>>& list) {
  if (!list) return "(unreadable)";
  std::string text;
  for (const auto& i : *list) {
    text += "[" + i.appId + ", " + i.reason + ", " + std::to_string(i.flags) + "] ";
  }
  return text.empty() ? "(none)" : text;
}

std::string describe(const std::vector<MenuEntry>& entries) {
  std::string text;
  for (const auto& entry : entries) {
    text += entry.kind == MenuEntry::Kind::separator ? std::string("---") : entry.label;
    text += "|";
  }
  return text;
}

// An application of the session keeping it awake through gnome-session until dropped.
class InhibitingApp {
 public:
  InhibitingApp(const Subprocess::Env& session, const std::string& appId, const std::string& reason,
                std::uint32_t flags)
      : process_({GNOME_INHIBITING_APP, appId, reason, std::to_string(flags)}, session) {}
  // True once gnome-session has answered its call.
  bool inhibited() {
    std::string line;
    return process_.waitForStdoutLine(line, 10s) && line.starts_with("inhibited ");
  }
  // Uninhibit, then the end.
  void drop() {
    process_.closeStdin();
    EXPECT_EQ(process_.waitExit(10s), 0) << process_.stderrText();
  }
  std::string errors() const { return process_.stderrText(); }

 private:
  Subprocess process_;
};

class InGnome : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto reason = PrivateBuses::unavailableReason()) {
      skip_ = *reason;
      return;
    }
    if (auto reason = GnomeDesktop::unavailableReason()) {
      skip_ = *reason;
      return;
    }
    try {
      buses_ = std::make_unique<PrivateBuses>();
      desktop_ = std::make_unique<GnomeDesktop>(*buses_, buses_->directory() + "/gnome");
    } catch (const std::exception& e) {
      broken_ = e.what();
      desktop_.reset();
      buses_.reset();
    }
  }
  static void TearDownTestSuite() {
    desktop_.reset();
    buses_.reset();
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(broken_.empty()) << "GNOME did not start: " << broken_;
    view_.emplace(buses_->sessionBusAddress());
    std::filesystem::remove_all(config() / "tarnwick");
    std::filesystem::remove_all(config() / "autostart");
  }

  void TearDown() override {
    if (tarnwick_) {
      const std::string name = itemName();
      EXPECT_EQ(tarnwick_->terminate(10s), 0) << tarnwick_->stderrText();
      // Its icon goes with it, and with the icon its menu.
      EXPECT_TRUE(desktop().waitFor([&] { return !desktop().trayIcon(name); })) << failure();
      tarnwick_.reset();
    }
    view_.reset();
  }

  static GnomeDesktop& desktop() { return *desktop_; }
  static PrivateBuses& buses() { return *buses_; }
  SessionView& view() { return *view_; }
  static std::filesystem::path config() { return desktop().configHome(); }

  // Starts the program as the session would, with its key file saying whether it is on and in
  // which mode, and waits for its icon in the top bar.
  void startTarnwick(bool enabled, const std::string& mode) {
    std::filesystem::create_directories(config() / "tarnwick");
    std::ofstream(config() / "tarnwick/tarnwick.conf")
        << "[Tarnwick]\nenabled=" << (enabled ? "true" : "false") << "\nmode=" << mode << "\n";
    tarnwick_.emplace(std::vector<std::string>{program()}, desktop().environment());
    item_ = trayItemOf(buses(), tarnwick_->pid());
    ASSERT_FALSE(item_.empty()) << tarnwick_->stderrText();
    view().follow(item_);
    ASSERT_TRUE(desktop().waitFor([&] { return desktop().trayIcon(itemName()).has_value(); }))
        << failure();
    const Rect at = icon();
    const auto distance =
        desktop().evalJson("imports.gi.Clutter.Settings.get_default().double_click_distance");
    ASSERT_GT(doubleClickX(at) - singleClickX(at), distance.get<int>())
        << "the icon is too narrow to tell its clicks apart";
  }

  // The item's bus name, as the tray knows it.
  const std::string& itemName() const { return item_; }

  Rect icon() {
    const auto found = desktop().trayIcon(itemName());
    if (!found) throw std::runtime_error("the icon is not in the top bar");
    return *found;
  }

  void installApplication(const std::string& id, const std::string& name) {
    const std::filesystem::path entry =
        std::filesystem::path(desktop().dataHome()) / "applications" / (id + ".desktop");
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=" << name
                         << "\nExec=true\nIcon=" << id << "\n";
  }

  // The menu on screen, once it is open and still.
  std::vector<MenuEntry> shownMenu(const std::function<bool(const std::vector<MenuEntry>&)>& pred) {
    std::vector<MenuEntry> entries;
    const bool shown = desktop().waitFor([&] {
      const auto menu = desktop().openMenu(itemName());
      if (!menu) return false;
      entries = *menu;
      return pred(entries);
    });
    EXPECT_TRUE(shown) << "on screen: " << describe(entries) << "; " << failure();
    return entries;
  }

  static std::optional<MenuEntry> entry(const std::vector<MenuEntry>& entries,
                                        const std::string& label) {
    const auto it = std::find_if(entries.begin(), entries.end(),
                                 [&](const MenuEntry& e) { return e.label == label; });
    if (it == entries.end()) return std::nullopt;
    return *it;
  }

  // GNOME takes a click that follows another on the same spot within the double-click time for
  // the second of a double click, and a test clicks faster than a person: single clicks land on
  // the icon's left half and double clicks on its right half, further apart than the double-click
  // distance.
  static int singleClickX(const Rect& icon) { return icon.x + icon.width / 4; }
  static int doubleClickX(const Rect& icon) { return icon.x + icon.width * 3 / 4; }

  // A single click on the icon: the menu opens.
  std::vector<MenuEntry> openMenu() {
    const Rect at = icon();
    desktop().click(singleClickX(at), at.centreY());
    return shownMenu([](const std::vector<MenuEntry>& e) { return entry(e, "Mode").has_value(); });
  }

  void closeMenu() {
    const Rect at = icon();
    desktop().click(singleClickX(at), at.centreY());
    EXPECT_TRUE(menuGone()) << failure();
  }

  // The menu has closed and faded away.
  bool menuGone() {
    return desktop().waitFor([&] { return !desktop().menuShown(itemName()); });
  }

  void doubleClick() {
    const Rect at = icon();
    desktop().doubleClick(doubleClickX(at), at.centreY());
  }

  // gnome-session says the session is inhibited from `actions` (0: not at all), with the
  // program's inhibition listed once when it is, beside those of `others`.
  bool gnomeSays(std::uint32_t actions,
                 const std::vector<SessionView::GnomeInhibitor>& others = {}) {
    std::vector<SessionView::GnomeInhibitor> expected = others;
    if (actions != 0) {
      expected.push_back(
          {"Tarnwick",
           actions == kIdle ? "Tarnwick: Prevent Display Sleep" : "Tarnwick: Prevent Idle Sleep",
           actions});
    }
    const auto byAppId = [](const auto& a, const auto& b) { return a.appId < b.appId; };
    std::sort(expected.begin(), expected.end(), byAppId);
    std::uint32_t all = actions;
    for (const auto& other : others) all |= other.flags;
    std::optional<std::vector<SessionView::GnomeInhibitor>> list;
    const bool said = view().waitFor([&] {
      if (view().inhibitedActions() != all) return false;
      list = view().inhibitors();
      if (!list) return false;
      std::sort(list->begin(), list->end(), byAppId);
      return *list == expected;
    });
    EXPECT_TRUE(said) << "InhibitedActions " << view().inhibitedActions().value_or(0)
                      << ", inhibitors " << describe(list) << "; " << failure();
    return said;
  }

  // logind holds the program's lock on `what` (none: empty) and gnome-session's own lock for
  // the sleep inhibitions in its list when `gnomeLock`, and nothing else.
  bool logindHolds(const std::string& what, bool gnomeLock) {
    const auto pid = static_cast<std::uint32_t>(tarnwick_->pid());
    Inhibitors last;
    const bool held = buses().waitForInhibitors([&](const Inhibitors& list) {
      last = list;
      const auto ours = std::count_if(list.begin(), list.end(), [&](const Inhibitor& i) {
        return i.pid == pid && i.what == what && i.mode == "block";
      });
      const auto gnome = std::count_if(list.begin(), list.end(), [&](const Inhibitor& i) {
        return i.why == "user session inhibited" && i.what == "sleep" && i.mode == "block";
      });
      return ours == (what.empty() ? 0 : 1) && gnome == (gnomeLock ? 1 : 0) &&
             list.size() == static_cast<std::size_t>(ours + gnome);
    });
    std::string text;
    for (const auto& i : last) text += "[" + i.what + ", " + i.who + ", " + i.why + "] ";
    EXPECT_TRUE(held) << "logind lists " << text;
    return held;
  }

  // Waits for the program's menu to satisfy pred(labels) after gnome-session's last
  // announcement (`when`), and returns how long after it that was.
  std::optional<Clock::duration> menuFollows(
      const std::function<std::optional<Clock::time_point>()>& when,
      const std::function<bool(const std::string&)>& pred) {
    std::string labels;
    std::optional<Clock::duration> after;
    const bool followed = view().waitFor([&] {
      const auto announced = when();
      if (!announced) return false;
      labels = view().menu();
      if (!pred(labels)) return false;
      after = Clock::now() - *announced;
      return true;
    });
    EXPECT_TRUE(followed) << "the menu: " << labels << "; " << failure();
    return after;
  }

  std::string failure() {
    std::string text = "the program said:\n" + (tarnwick_ ? tarnwick_->stderrText() : "");
    try {
      std::filesystem::create_directories(kShots);
      desktop().screenshot(std::string(kShots) + "/gnome-failure.png");
      text += "\nscreen in " + std::string(kShots) + "/gnome-failure.png";
    } catch (const std::exception& e) {
      text += std::string("\nno screenshot: ") + e.what();
    }
    return text + "\n" + desktop().logs();
  }

  static constexpr const char* kShots = TARNWICK_SCREENSHOTS;

 private:
  static inline std::string skip_;
  static inline std::string broken_;
  static inline std::unique_ptr<PrivateBuses> buses_;
  static inline std::unique_ptr<GnomeDesktop> desktop_;
  std::optional<SessionView> view_;
  std::optional<Subprocess> tarnwick_;
  std::string item_;
};

auto has(const std::string& part) {
  return [part](const std::string& text) { return text.find(part) != std::string::npos; };
}

auto lacks(const std::string& part) {
  return [part](const std::string& text) { return text.find(part) == std::string::npos; };
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(InGnome, ADoubleClickOnItsIconKeepsTheDisplayAwakeUntilTheNext) {
  startTarnwick(false, "Prevent Display Sleep");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(gnomeSays(0));

  doubleClick();
  EXPECT_TRUE(gnomeSays(kIdle));
  EXPECT_TRUE(logindHolds("idle", false));
  EXPECT_TRUE(waitForFile(config(), config() / "tarnwick/tarnwick.conf", has("enabled=true")));
  // The double click did not leave the menu open.
  EXPECT_TRUE(menuGone()) << failure();

  doubleClick();
  EXPECT_TRUE(gnomeSays(0));
  EXPECT_TRUE(logindHolds("", false));
  EXPECT_TRUE(waitForFile(config(), config() / "tarnwick/tarnwick.conf", has("enabled=false")));
}

// The command a keyboard shortcut runs, in the session: what the icon's click does.
TEST_F(InGnome, ItsCommandLineTogglesItInTheSession) {
  startTarnwick(false, "Prevent Display Sleep");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(testing::runCommandLine({"--toggle"}).status, 0);
  EXPECT_TRUE(gnomeSays(kIdle));
  EXPECT_TRUE(logindHolds("idle", false));
  ASSERT_EQ(testing::runCommandLine({"--toggle"}).status, 0);
  EXPECT_TRUE(gnomeSays(0));
  EXPECT_TRUE(logindHolds("", false));
}

TEST_F(InGnome, KeepsTheSystemAwakeInTheModeChosenInItsMenu) {
  installApplication("org.example.Backup", "Backup");
  startTarnwick(false, "Prevent Display Sleep");
  ASSERT_FALSE(HasFatalFailure());

  // A click opens the menu, a click on Mode unfolds the modes, a click chooses one.
  const auto menu = openMenu();
  const auto mode = entry(menu, "Mode");
  ASSERT_TRUE(mode);
  desktop().click(mode->area.centreX(), mode->area.centreY());
  const auto modes = shownMenu(
      [](const std::vector<MenuEntry>& e) { return entry(e, "Prevent Idle Sleep").has_value(); });
  const auto idle = entry(modes, "Prevent Idle Sleep");
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->checked);
  EXPECT_TRUE(entry(modes, "Prevent Display Sleep").value_or(MenuEntry{}).checked);
  desktop().click(idle->area.centreX(), idle->area.centreY());
  EXPECT_TRUE(
      waitForFile(config(), config() / "tarnwick/tarnwick.conf", has("mode=Prevent Idle Sleep")));
  EXPECT_TRUE(menuGone()) << failure();
  EXPECT_TRUE(gnomeSays(0));

  // On: gnome-session is kept from suspending, and takes its own lock in logind for it.
  doubleClick();
  EXPECT_TRUE(gnomeSays(kSuspend));
  EXPECT_TRUE(logindHolds("sleep", true));

  // Another application keeps the system awake too: the open menu lists it once, by the name
  // of its desktop entry, and neither the program's own inhibition nor gnome-session's lock.
  openMenu();
  view().forgetAnnouncements();
  InhibitingApp backup(desktop().environment(), "org.example.Backup", "Copying files", kSuspend);
  const auto shown =
      menuFollows([&] { return view().added(); }, has("|Also Preventing System Sleep|Backup|---|"));
  ASSERT_TRUE(backup.inhibited()) << backup.errors();
  ASSERT_TRUE(shown);
  EXPECT_LE(*shown, kLive);
  const std::string labels = view().menu();
  EXPECT_EQ(occurrences(labels, "Preventing"), 1U) << labels;
  EXPECT_EQ(occurrences(labels, "|Backup|"), 1U) << labels;
  for (const char* stranger : {"|Tarnwick|", "|root|", "|user|", "|gnome-session"})
    EXPECT_EQ(labels.find(stranger), std::string::npos) << labels;
  EXPECT_TRUE(gnomeSays(kSuspend, {{"org.example.Backup", "Copying files", kSuspend}}));
  EXPECT_TRUE(logindHolds("sleep", true));

  view().forgetAnnouncements();
  backup.drop();
  const auto gone = menuFollows([&] { return view().removed(); }, lacks("Backup"));
  ASSERT_TRUE(gone);
  EXPECT_LE(*gone, kLive);
  closeMenu();

  // Off.
  doubleClick();
  EXPECT_TRUE(gnomeSays(0));
  EXPECT_TRUE(logindHolds("", false));
}

TEST_F(InGnome, ListsAnotherApplicationsInhibitionLiveByItsName) {
  installApplication("org.example.Player", "Player");
  startTarnwick(true, "Prevent Display Sleep");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(gnomeSays(kIdle));
  const auto closed = openMenu();
  EXPECT_EQ(describe(closed).find("Preventing"), std::string::npos) << describe(closed);

  // A film player keeps the display awake while the menu is open.
  view().forgetAnnouncements();
  InhibitingApp player(desktop().environment(), "org.example.Player", "Playing a film", kIdle);
  const auto shown = menuFollows([&] { return view().added(); },
                                 has("|---|Also Preventing Display Sleep|Player|---|"));
  ASSERT_TRUE(player.inhibited()) << player.errors();
  ASSERT_TRUE(shown);
  EXPECT_LE(*shown, kLive);
  const std::string labels = view().menu();
  EXPECT_EQ(occurrences(labels, "|Player|"), 1U) << labels;
  EXPECT_EQ(labels.find("|Tarnwick|"), std::string::npos) << labels;
  EXPECT_TRUE(gnomeSays(kIdle, {{"org.example.Player", "Playing a film", kIdle}}));
  EXPECT_TRUE(logindHolds("idle", false));

  // GNOME draws it: under its header, which is no entry to click.
  const auto onScreen =
      shownMenu([](const std::vector<MenuEntry>& e) { return entry(e, "Player").has_value(); });
  const auto header = std::find_if(onScreen.begin(), onScreen.end(), [](const MenuEntry& e) {
    return e.label == "Also Preventing Display Sleep";
  });
  ASSERT_NE(header, onScreen.end()) << describe(onScreen);
  EXPECT_FALSE(header->sensitive);
  ASSERT_NE(header + 1, onScreen.end());
  EXPECT_EQ((header + 1)->label, "Player") << describe(onScreen);
  EXPECT_EQ(std::count_if(onScreen.begin(), onScreen.end(),
                          [](const MenuEntry& e) { return e.label == "Player"; }),
            1);
  std::filesystem::create_directories(kShots);
  desktop().screenshot(std::string(kShots) + "/gnome-menu.png");

  // Dropped: gone from the menu, on screen too.
  view().forgetAnnouncements();
  player.drop();
  const auto gone = menuFollows([&] { return view().removed(); }, lacks("Player"));
  ASSERT_TRUE(gone);
  EXPECT_LE(*gone, kLive);
  shownMenu([](const std::vector<MenuEntry>& e) { return !entry(e, "Player").has_value(); });
  EXPECT_TRUE(gnomeSays(kIdle));
  closeMenu();
}

}  // namespace
}  // namespace tarnwick
