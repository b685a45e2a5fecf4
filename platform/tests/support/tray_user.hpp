// SPDX-License-Identifier: GPL-3.0-or-later

// The program in a real desktop's panel, used as a user uses it: started with a key file of the
// test's choosing, found in the panel, clicked, its menu opened on screen and read through
// dbusmenu, and its lock checked in logind. Shared by the end-to-end tests of the desktops whose
// panel runs on an Xvfb here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tests/support/desktop_session.hpp"
#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/session_manager_probe.hpp"
#include "platform/tests/support/xvfb_screen.hpp"

namespace tarnwick::testing {

// Where a desktop's panel shows the program.
class DesktopPanel {
 public:
  virtual ~DesktopPanel() = default;
  virtual XvfbScreen& screen() = 0;
  virtual DesktopSession& session() = 0;
  // The slot where the program's icon shows, the only item of the panel's tray.
  virtual Rect itemSlot() = 0;
  // True when an icon is drawn there on the panel's finished background.
  virtual bool itemShown() = 0;
};

class TrayUser {
 public:
  // `shots`: the folder for screenshots. `program`: the program to run.
  TrayUser(PrivateBuses& buses, DesktopPanel& panel, std::string shots, std::string program);
  ~TrayUser();  // quits the program (SIGTERM) if it still runs
  TrayUser(const TrayUser&) = delete;
  TrayUser& operator=(const TrayUser&) = delete;

  // Writes the key file (`mode` is "Prevent Display Sleep" or "Prevent Idle Sleep") and a
  // fresh configuration folder, and starts the program on the desktop's screen and buses.
  void start(const std::string& mode, bool enabled);
  Subprocess& program() { return *program_; }
  [[nodiscard]] bool started() const { return program_ != nullptr; }

  // True once the icon shows in the panel and the panel's watcher lists the item; then the
  // probe follows the item's menu.
  bool waitForIcon(SessionManagerProbe& probe);
  [[nodiscard]] const std::string& itemService() const { return service_; }

  void leftClick();
  // Right click on the icon; the entries of the menu on screen once it has `entries` of them
  // (empty, and a failure recorded, if it never does). A menu shown empty is closed and the
  // icon clicked once more.
  std::vector<Rect> openMenu(std::size_t entries);
  // Chooses the `index`th entry of the Mode submenu (0: display, 1: system) in the menu on
  // screen, with the keys.
  void chooseMode(int index);
  // Escape, and waits for the menu to go.
  void closeMenu();

  // True once logind lists exactly one lock of the program, a `what` block; with `what` empty,
  // once it lists none.
  bool logindHolds(const std::string& what);
  // True once the panel draws the icon saying that prevention is on (its glyph's amber fill
  // shows), or with `on` false, that it is off (no amber); false at the deadline. A tray draws
  // the new icon once it has read it from the item, so this is also the tray done with the change.
  bool iconSays(bool on);

  // Saves the screen as `name` in the screenshot folder.
  void shot(const std::string& name);
  // For a failed step: the screen as it is, what the program said, the desktop's logs.
  std::string failure();

 private:
  // The menus open now, as they are drawn.
  std::vector<Image> menusOnScreen();
  // True once those menus are gone: their windows, and their pictures from the screen. A
  // compositing desktop removes a closed menu's picture at its next repaint: Cinnamon 6.4's
  // panel, clicked between the menu's window going and that repaint, now and then lets the
  // click go by.
  bool waitForMenusGone(const std::vector<Image>& shown);

  PrivateBuses& buses_;
  DesktopPanel& panel_;
  std::string shots_;
  std::string programPath_;
  std::string config_;
  std::string service_;
  std::unique_ptr<Subprocess> program_;
};

}  // namespace tarnwick::testing
