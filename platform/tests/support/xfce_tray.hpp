// SPDX-License-Identifier: GPL-3.0-or-later

// A real tray for end-to-end tests: xfce4-panel with its Status Tray plugin (which is also the
// org.kde.StatusNotifierWatcher) under an Xvfb of its own, on a given session bus. The test sees
// the screen as a user does: it reads pixels, finds the open popup menus, and clicks with xdotool.
//
// Every wait re-checks its condition whenever the screen changes (the DAMAGE extension on the
// root window) or a window is mapped or unmapped, until a deadline: nothing is polled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/subprocess.hpp"
#include "platform/tests/support/xvfb_screen.hpp"  // Rect, Image, Button

namespace tarnwick::testing {

class XfceTray {
 public:
  // Empty when it can run here; otherwise what is missing (Xvfb, xfce4-panel, xfconfd, xdotool).
  static std::optional<std::string> unavailableReason();

  // Starts Xvfb, xfconfd (the panel's settings, from a fresh folder under `directory`) and the
  // panel, all on the private session bus of `buses`, and returns once the tray is on screen.
  // Throws std::runtime_error with the logs if anything fails.
  XfceTray(PrivateBuses& buses, const std::string& directory);
  ~XfceTray();
  XfceTray(const XfceTray&) = delete;
  XfceTray& operator=(const XfceTray&) = delete;

  // ":N", for the programs that should show on this screen.
  const std::string& display() const;

  // The rightmost slot of the tray, where a single item shows.
  Rect itemSlot();
  // True when an icon is drawn in that slot on the panel's finished background.
  bool itemShown();
  // Popup menus on screen, the first opened first.
  std::vector<Rect> popups();
  // The entries of a popup menu from top to bottom, as rows of drawn pixels (separators left
  // out, disabled entries included: they are drawn).
  std::vector<Rect> entries(const Rect& menu);
  // The part of `area` that is on screen.
  Image grab(const Rect& area);
  // Pixels of `area` that differ clearly from the panel's background.
  int drawnPixels(const Rect& area);

  // True once pred() holds: checked now and after every change on the screen. False at the
  // deadline.
  bool waitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds deadline = std::chrono::seconds(10));

  using Button = XvfbScreen::Button;
  void click(int x, int y, Button button = Button::left);
  void hover(int x, int y);
  // Saves the whole screen as a PNG.
  void screenshot(const std::string& path);
  // The screen itself, for what the panel's own calls above do not say: the X server's screen
  // saver, the windows of other programs on it.
  XvfbScreen& screen();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::testing
