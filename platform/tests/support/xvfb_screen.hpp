// SPDX-License-Identifier: GPL-3.0-or-later

// A screen of a test's own for desktops that draw on X: an Xvfb, read as a user sees it and
// clicked with xdotool. It finds windows by their class and window type, reads pixels, finds the
// open popup menus and their entries, and saves screenshots.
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

#include "platform/tests/support/subprocess.hpp"

namespace tarnwick::testing {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int centreX() const { return x + width / 2; }
  int centreY() const { return y + height / 2; }
};

// Pixels of a part of the screen, 0xRRGGBB, row by row.
struct Image {
  Rect area;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const {
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(area.width) +
                  static_cast<std::size_t>(x)];
  }
};

class XvfbScreen {
 public:
  // Empty when it can run here; otherwise what is missing (Xvfb, xdotool, import).
  static std::optional<std::string> unavailableReason();

  // Starts an Xvfb of `width` x `height` pixels on the first free display, its log in
  // `directory`. Throws std::runtime_error with the log if it does not start.
  XvfbScreen(const std::string& directory, int width, int height);
  // Stops Xvfb with SIGTERM, so that it removes its lock and socket in /tmp.
  ~XvfbScreen();
  XvfbScreen(const XvfbScreen&) = delete;
  XvfbScreen& operator=(const XvfbScreen&) = delete;

  // ":N", for the programs that should show on this screen.
  [[nodiscard]] const std::string& display() const;
  [[nodiscard]] int width() const;
  [[nodiscard]] int height() const;

  // Where the first viewable window of the class instance `inner` shows, looked for inside the
  // viewable top-level windows of the class instance `outer` (`depth` levels down).
  std::optional<Rect> find(const std::string& outer, const std::string& inner, int depth = 4);
  // Where the first viewable top-level window of the class instance `instance` shows that has
  // the window type `type` ("_NET_WM_WINDOW_TYPE_DOCK"), for a program with several windows of
  // one class (a panel beside a desktop). Override-redirect windows (menus, tooltips) left out.
  std::optional<Rect> findOfType(const std::string& instance, const std::string& type);
  // The X window of that window, to tell it from the next one of the same class and type.
  std::optional<std::uint32_t> windowOfType(const std::string& instance, const std::string& type);
  // True when `area` holds an icon on a finished background: no part of it still unpainted, its
  // most common colour the same as `background` (a point of the panel beside it), and more than
  // a few pixels drawn.
  bool iconShown(const Rect& area, int backgroundX, int backgroundY);

  // The marks drawn on `area` from left to right: runs of columns holding pixels that differ
  // clearly from its most common colour, each as the band of the area those columns span.
  std::vector<Rect> marks(const Rect& area);
  // True when some pixel of `area` has not been painted since the screen started.
  bool unpainted(const Rect& area);
  // The same for pixels already read.
  static bool unpainted(const Image& image);

  // The colour most pixels of `image` have: the background of what it shows.
  static std::uint32_t background(const Image& image);
  // True when two colours differ clearly, by more than the shades of one drawn colour.
  static bool differs(std::uint32_t a, std::uint32_t b);

  // Popup menus on screen, the first opened first (override-redirect windows, tooltips and
  // windows over the whole screen left out).
  std::vector<Rect> popups();
  // The same, of those only the ones of the window type `type`
  // ("_NET_WM_WINDOW_TYPE_POPUP_MENU"), for a desktop whose own dialogs are override-redirect
  // windows too.
  std::vector<Rect> popups(const std::string& type);
  // The entries of a popup menu from top to bottom, as rows of drawn pixels (separators left
  // out, disabled entries included: they are drawn).
  std::vector<Rect> entries(const Rect& menu);
  // The part of `area` that is on screen.
  Image grab(const Rect& area);
  // Pixels of `area` that differ clearly from its most common colour.
  int drawnPixels(const Rect& area);

  // True once pred() holds: checked now and after every change on the screen. False at the
  // deadline.
  bool waitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds deadline = std::chrono::seconds(10));

  enum class Button { left = 1, middle = 2, right = 3 };
  enum class Pointer { parked, stays };
  // Clicks, then parks the pointer (in the bottom right corner unless parkPointerAt() said
  // otherwise), so that no hover highlight stays in the picture; or leaves it where it clicked,
  // for a menu that closes a submenu the pointer leaves.
  void click(int x, int y, Button button = Button::left, Pointer after = Pointer::parked);
  // Where click() parks the pointer from now on: for a desktop with a panel in the bottom right
  // corner, a place over nothing that would light up.
  void parkPointerAt(int x, int y);
  void hover(int x, int y);
  // A key by its X name ("Escape").
  void key(const std::string& name);
  // Keys one after the other.
  void keys(const std::vector<std::string>& names);
  // True while the X server's own screen saver has the screen blanked: it comes on once no
  // input came for the blank time, and goes off at the next input. Waits wake as it changes.
  bool blanked();
  // How often it has come on since the screen started: a blank that the next input, or a
  // program, ended at once still counts.
  int blankings();
  // The blank time, as `xset s` sets it and a power manager may (0: never).
  void setBlankTime(std::chrono::seconds after);
  std::chrono::seconds blankTime();
  // Paints the root window `colour` (0xRRGGBB), for the pictures, once the desktop has drawn
  // itself: until then it is a colour nothing else uses, so that an unfinished panel shows.
  void paintBackground(std::uint32_t colour);
  // Saves the whole screen as a PNG.
  void screenshot(const std::string& path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::testing
