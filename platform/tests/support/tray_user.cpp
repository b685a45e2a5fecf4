#include "platform/tests/support/tray_user.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/sd_bus.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

// The items the panel's watcher lists, by bus name ("service/path" entries cut at the path).
std::vector<std::string> registeredItems(const std::string& address) {
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) return {};
  sd::Bus bus(raw);
  if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
      sd_bus_start(raw) < 0) {
    return {};
  }
  sd::BusError error;
  char** items = nullptr;
  if (sd_bus_get_property_strv(raw, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                               "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems",
                               &error, &items) < 0) {
    return {};
  }
  std::vector<std::string> services;
  for (char** item = items; item != nullptr && *item != nullptr; ++item) {
    const std::string entry = *item;
    services.push_back(entry.substr(0, entry.find('/')));
    std::free(*item);  // NOLINT(*-no-malloc)
  }
  std::free(items);  // NOLINT(*-no-malloc)
  return services;
}

}  // namespace

TrayUser::TrayUser(PrivateBuses& buses, DesktopPanel& panel, std::string shots, std::string program)
    : buses_(buses), panel_(panel), shots_(std::move(shots)), programPath_(std::move(program)) {
  std::filesystem::create_directories(shots_);
}

TrayUser::~TrayUser() {
  if (program_) {
    try {
      program_->terminate(5s);
    } catch (...) {
    }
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
  if (!panel_.screen().waitFor([&] { return panel_.itemShown(); }, 15s)) return false;
  // The item the panel shows is this program's: its bus name carries the pid.
  const std::string mine = "org.kde.StatusNotifierItem-" + std::to_string(program_->pid()) + "-";
  const auto items = registeredItems(buses_.sessionBusAddress());
  const auto found = std::find_if(items.begin(), items.end(),
                                  [&](const std::string& s) { return s.starts_with(mine); });
  if (found == items.end()) return false;
  service_ = *found;
  probe.followMenu(service_);
  return true;
}

void TrayUser::leftClick() {
  const Rect slot = panel_.itemSlot();
  panel_.screen().click(slot.centreX(), slot.centreY());
}

std::vector<Rect> TrayUser::openMenu(std::size_t entries) {
  const Rect slot = panel_.itemSlot();
  panel_.screen().click(slot.centreX(), slot.centreY(), XvfbScreen::Button::right);
  std::vector<Rect> found;
  const bool shown = panel_.screen().waitFor([&] {
    const auto menus = panel_.screen().popups();
    if (menus.size() != 1) return false;
    found = panel_.screen().entries(menus.back());
    return found.size() == entries;
  });
  if (!shown) {
    ADD_FAILURE() << "the menu shows " << found.size() << " entries, not " << entries << "; "
                  << failure();
    return {};
  }
  return found;
}

bool TrayUser::waitForMenuEntries(std::size_t entries) {
  return panel_.screen().waitFor([&] {
    const auto menus = panel_.screen().popups();
    return !menus.empty() && panel_.screen().entries(menus.back()).size() == entries;
  });
}

void TrayUser::chooseMode(int index) {
  const auto entries = openMenu(5);
  ASSERT_EQ(entries.size(), 5U);
  // Mode is the third entry: Prevent Sleep, Start at Login, Mode, Check for Updates…, Quit.
  panel_.screen().hover(entries[2].centreX(), entries[2].centreY());
  std::vector<Rect> modes;
  ASSERT_TRUE(panel_.screen().waitFor([&] {
    const auto menus = panel_.screen().popups();
    if (menus.size() != 2) return false;
    modes = panel_.screen().entries(menus.back());
    return modes.size() == 2;
  })) << failure();
  const Rect& choice = modes[static_cast<std::size_t>(index)];
  panel_.screen().click(choice.centreX(), choice.centreY());
  ASSERT_TRUE(panel_.screen().waitFor([&] { return panel_.screen().popups().empty(); }))
      << failure();
}

void TrayUser::closeMenu() {
  panel_.screen().key("Escape");
  EXPECT_TRUE(panel_.screen().waitFor([&] { return panel_.screen().popups().empty(); }))
      << failure();
}

bool TrayUser::logindHolds(const std::string& what) {
  const auto pid = static_cast<std::uint32_t>(program_->pid());
  return buses_.waitForInhibitors([&](const std::vector<Inhibitor>& list) {
    const auto mine =
        std::count_if(list.begin(), list.end(), [&](const Inhibitor& i) { return i.pid == pid; });
    if (what.empty()) return mine == 0;
    return mine == 1 && std::any_of(list.begin(), list.end(), [&](const Inhibitor& i) {
             return i.pid == pid && i.what == what && i.mode == "block";
           });
  });
}

void TrayUser::shot(const std::string& name) { panel_.screen().screenshot(shots_ + "/" + name); }

std::string TrayUser::failure() {
  try {
    shot("failure.png");
  } catch (...) {
  }
  return "screen in " + shots_ + "/failure.png; the program said:\n" +
         (program_ ? program_->stderrText() : std::string()) + "\n" + panel_.session().logs();
}

}  // namespace tarnwick::testing
