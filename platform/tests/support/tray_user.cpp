// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/tests/support/tray_user.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/bus/sd_bus.hpp"
#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/desktop_checks.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

int onRegistered(sd_bus_message* /*m*/, void* userdata, sd_bus_error* /*error*/) {
  ++*static_cast<int*>(userdata);
  return 0;
}

// The bus name of the item of process `pid` in the panel watcher's list (each entry is
// "service/path"), once it is there; empty at the deadline.
std::string registeredItem(const std::string& address, pid_t pid,
                           std::chrono::milliseconds deadline) {
  constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
  const auto end = std::chrono::steady_clock::now() + deadline;
  const auto bus = connectBus<UnflushedBus>(address, deadline);
  int registrations = 0;
  sd_bus_slot* slot = nullptr;
  // Subscribed before reading the list, so that no registration in between goes unseen.
  checkBus(sd_bus_match_signal(bus.get(), &slot, kWatcher, "/StatusNotifierWatcher", kWatcher,
                               "StatusNotifierItemRegistered", onRegistered, &registrations),
           "watching the registrations");
  const sd::Slot match(slot);
  for (;;) {
    registrations = 0;
    if (const auto entry = watcherEntryOf(bus.get(), pid))
      return entry->substr(0, entry->find('/'));
    if (serveBusUntil(
            bus.get(), [&] { return registrations > 0; }, end) != Woke::done)
      return {};
  }
}

}  // namespace

TrayUser::TrayUser(PrivateBuses& buses, DesktopPanel& panel, std::string shots, std::string program)
    : buses_(buses), panel_(panel), shots_(std::move(shots)), programPath_(std::move(program)) {
  std::filesystem::create_directories(shots_);
}

TrayUser::~TrayUser() {
  if (!program_) return;
  try {
    program_->terminate(5s);
    // Its icon goes with it, before the next test looks for one.
    EXPECT_TRUE(panel_.screen().waitFor([&] { return !panel_.itemShown(); }))
        << "the icon stays after the program ended";
  } catch (...) {
  }
}

void TrayUser::start(const std::string& mode, bool enabled) {
  namespace fs = std::filesystem;
  static int runs = 0;
  // A configuration of its own for each run, beside the desktop's.
  config_ = panel_.session().directory() + "/tarnwick-" + std::to_string(++runs);
  fs::create_directories(config_ + "/tarnwick");
  std::ofstream(config_ + "/tarnwick/tarnwick.conf")
      << "[Tarnwick]\nenabled=" << (enabled ? "true" : "false") << "\nmode=" << mode << "\n";
  Subprocess::Env env = panel_.session().env();
  for (auto& [name, value] : env) {
    if (name == "XDG_CONFIG_HOME") value = config_;
  }
  const std::string data = panel_.session().dataHome();
  env.emplace_back("XDG_DATA_DIRS", data + ":/usr/local/share:/usr/share");
  program_ = std::make_unique<Subprocess>(std::vector<std::string>{programPath_}, env,
                                          SubprocessOptions{{}, {"SESSION_MANAGER"}});
}

bool TrayUser::waitForIcon(SessionManagerProbe& probe) {
  // The item the panel shows is this program's: its bus name carries the pid.
  service_ = registeredItem(buses_.sessionBusAddress(), program_->pid(), 15s);
  if (service_.empty()) return false;
  if (!panel_.screen().waitFor([&] { return panel_.itemShown(); })) return false;
  probe.followMenu(service_);
  return true;
}

void TrayUser::leftClick() {
  const Rect slot = panel_.itemSlot();
  panel_.screen().click(slot.centreX(), slot.centreY());
}

std::vector<Rect> TrayUser::openMenu(std::size_t entries) {
  const Rect slot = panel_.itemSlot();
  std::vector<Rect> found;
  const auto shown = [&] {
    const auto menus = panel_.screen().popups();
    if (menus.size() != 1) return false;
    found = panel_.screen().entries(menus.back());
    return found.size() == entries;
  };
  // A panel that has not read the item's menu yet when it is clicked (xapp-sn-watcher, just
  // after the item came) shows an empty one: closed, and clicked again, as a user would.
  for (int attempt = 0; attempt < 2; ++attempt) {
    panel_.screen().click(slot.centreX(), slot.centreY(), XvfbScreen::Button::right);
    if (panel_.screen().waitFor(shown, attempt == 0 ? 3s : 10s)) return found;
    if (attempt == 0) {
      const auto empty = menusOnScreen();
      panel_.screen().key("Escape");
      (void)waitForMenusGone(empty);
    }
  }
  ADD_FAILURE() << "the menu shows " << found.size() << " entries, not " << entries << "; "
                << failure();
  return {};
}

void TrayUser::chooseMode(int index) {
  ASSERT_EQ(openMenu(5).size(), 5U);
  // With the keys, as the pointer would need the submenu drawn: down to Mode (the third entry:
  // Prevent Sleep, Start at Login, Mode), right into its submenu (on its first entry), down to
  // the one wanted, Return.
  std::vector<std::string> keys{"Down", "Down", "Down", "Right"};
  for (int i = 0; i < index; ++i) keys.emplace_back("Down");
  keys.emplace_back("Return");
  const auto shown = menusOnScreen();
  panel_.screen().keys(keys);
  ASSERT_TRUE(waitForMenusGone(shown)) << failure();
}

void TrayUser::closeMenu() {
  const auto shown = menusOnScreen();
  panel_.screen().key("Escape");
  EXPECT_TRUE(waitForMenusGone(shown)) << failure();
}

std::vector<Image> TrayUser::menusOnScreen() {
  std::vector<Image> shown;
  for (const Rect& menu : panel_.screen().popups()) shown.push_back(panel_.screen().grab(menu));
  return shown;
}

bool TrayUser::waitForMenusGone(const std::vector<Image>& shown) {
  // While a menu is still drawn, most of its pixels stay as they were.
  const auto stillDrawn = [&](const Image& menu) {
    const Image now = panel_.screen().grab(menu.area);
    std::size_t same = 0;
    for (std::size_t i = 0; i < menu.pixels.size() && i < now.pixels.size(); ++i) {
      if (menu.pixels[i] == now.pixels[i]) ++same;
    }
    return same * 2 > menu.pixels.size();
  };
  return panel_.screen().waitFor([&] {
    return panel_.screen().popups().empty() && std::none_of(shown.begin(), shown.end(), stillDrawn);
  });
}

bool TrayUser::logindHolds(const std::string& what) {
  return tarnwick::testing::logindHolds(buses_, program_->pid(), what);
}

bool TrayUser::iconSays(bool on) {
  // The amber of the glyphs that say on, and how far a pixel of it may stray where the panel
  // scales or blends the icon.
  constexpr std::uint32_t kAmber = 0xF5A524;
  constexpr int kStray = 24;
  constexpr int kEnough = 4;  // pixels: more than a blended edge
  const auto amber = [](std::uint32_t pixel) {
    for (int shift : {0, 8, 16}) {
      const int a = static_cast<int>((pixel >> shift) & 0xFFU);
      const int b = static_cast<int>((kAmber >> shift) & 0xFFU);
      if (a - b > kStray || b - a > kStray) return false;
    }
    return true;
  };
  return panel_.screen().waitFor([&] {
    if (!panel_.itemShown()) return false;
    const Image icon = panel_.screen().grab(panel_.itemSlot());
    const auto lit = std::count_if(icon.pixels.begin(), icon.pixels.end(), amber);
    return (lit >= kEnough) == on;
  });
}

void TrayUser::shot(const std::string& name) { panel_.screen().screenshot(shots_ + "/" + name); }

std::string TrayUser::failure() {
  return failureText(
      shots_, [&](const std::string& path) { panel_.screen().screenshot(path); },
      program_ ? program_->stderrText() : std::string(), panel_.session().logs());
}

}  // namespace tarnwick::testing
