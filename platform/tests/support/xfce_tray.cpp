// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/tests/support/xfce_tray.hpp"
#include "platform/tests/support/files.hpp"
#include "platform/tests/support/xvfb_screen.hpp"

#include <filesystem>
#include <stdexcept>

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

// Brings up a small Xfce desktop, an X server with xfconfd and xfce4-panel, and answers questions
// about its tray from what is on the screen. The constructor works in dependency order: settings
// folder, screen, xfconfd, panel, waiting for the bus names of the last two and then for the
// tray's window. Afterwards the tray's place is looked up anew for each question, since the panel
// may resize it, while pixels, menus and the pointer are left to the XvfbScreen in Impl.
std::optional<std::string> findXfconfd() {
  return firstInstalled({"/usr/lib/*/xfce4/xfconf/xfconfd", "/usr/lib/xfce4/xfconf/xfconfd"});
}

}  // namespace

// Destroyed from the bottom up: the panel first, then xfconfd, and last the screen that the panel
// draws on.
struct XfceTray::Impl {
  std::string directory;
  std::optional<XvfbScreen> screen;
  std::optional<Subprocess> xfconfd;
  std::optional<Subprocess> panel;

  // Gathers the logs of all three programs, since a panel that fails to show may be the fault of
  // the server or of xfconfd.
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(what + "\n--- Xvfb:\n" + readFile(directory + "/xvfb.log") +
                             "--- xfconfd:\n" + readFile(directory + "/xfconfd.log") +
                             "--- xfce4-panel:\n" + readFile(directory + "/panel.log"));
  }

  // The tray plugin runs in its own process; its window is embedded in the panel's.
  std::optional<Rect> tray() { return screen->find("xfce4-panel", "wrapper-2.0", 4); }
};

std::optional<std::string> XfceTray::unavailableReason() {
  for (const char* program : {"Xvfb", "xfce4-panel", "xdotool", "import"}) {
    if (!findExecutable(program)) {
      return std::string(program) +
             " is not installed (Debian: xvfb, xfce4-panel, xdotool, imagemagick)";
    }
  }
  if (!findXfconfd()) return std::string("xfconfd is not installed (Debian: xfconf)");
  return std::nullopt;
}

XfceTray::XfceTray(PrivateBuses& buses, const std::string& directory)
    : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  namespace fs = std::filesystem;
  d.directory = directory;
  const fs::path base(directory);
  // This path is where xfconfd looks for a channel's XML below XDG_CONFIG_HOME, so the panel's
  // settings must be in place before xfconfd starts.
  fs::create_directories(base / "config/xfce4/xfconf/xfce-perchannel-xml");
  fs::create_directories(base / "cache");
  fs::create_directories(base / "data");
  fs::create_directories(base / "runtime");
  fs::permissions(base / "runtime", fs::perms::owner_all);
  // One 32 px panel at the top of the screen holding only the Status Tray, as in the demo.
  fs::copy_file(TARNWICK_PANEL_CONFIG,
                base / "config/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml");

  d.screen.emplace(directory, 640, 480);
  // Shared by both programs, so that they meet on the same bus and screen and keep to the test's
  // folders.
  const Subprocess::Env env = {{"DISPLAY", d.screen->display()},
                               {"DBUS_SESSION_BUS_ADDRESS", buses.sessionBusAddress()},
                               {"XDG_CONFIG_HOME", (base / "config").string()},
                               {"XDG_CACHE_HOME", (base / "cache").string()},
                               {"XDG_DATA_HOME", (base / "data").string()},
                               {"XDG_RUNTIME_DIR", (base / "runtime").string()},
                               {"NO_AT_BRIDGE", "1"},
                               {"GTK_A11Y", "none"}};
  // Without SESSION_MANAGER the programs do not try to join the X session that the tests were
  // started from.
  const SubprocessOptions quiet{(base / "xfconfd.log").string(), {"SESSION_MANAGER"}};
  d.xfconfd.emplace(std::vector<std::string>{*findXfconfd()}, env, quiet);
  // The panel reads its layout through xfconfd, so it is started only once that name is on the
  // bus.
  if (!buses.waitForSessionName("org.xfce.Xfconf")) d.fail("xfconfd did not start");
  d.panel.emplace(std::vector<std::string>{"xfce4-panel", "--disable-wm-check"}, env,
                  SubprocessOptions{(base / "panel.log").string(), {"SESSION_MANAGER"}});
  // The watcher's name shows that the plugin runs, but not that its window is mapped; the second
  // wait covers that.
  if (!buses.waitForSessionName("org.kde.StatusNotifierWatcher", 20s) ||
      !waitFor([&] { return d.tray().has_value(); })) {
    d.fail("the tray did not show");
  }
}

// Defined here because Impl is complete only in this file, and unique_ptr needs the complete type
// to delete it.
XfceTray::~XfceTray() = default;

const std::string& XfceTray::display() const { return impl_->screen->display(); }

Rect XfceTray::itemSlot() {
  const auto tray = impl_->tray();
  if (!tray) throw std::runtime_error("the tray is not on screen");
  // A square as high as the tray, set against its right edge: a tray at x 100, 64 wide and 32
  // high, gives a slot at x 132, 32 by 32.
  return Rect{tray->x + tray->width - tray->height, tray->y, tray->height, tray->height};
}

bool XfceTray::itemShown() {
  // An empty tray is narrower than a slot, and its "rightmost slot" takes in what lies left of
  // it (the panel's edge, say).
  const auto tray = impl_->tray();
  if (!tray || tray->width < tray->height || tray->x < 0) return false;
  // A panel still being painted is no icon, however many pixels differ.
  const Rect slot = itemSlot();
  // The reference pixel lies near the panel's right end, one row below the slot's top: x 638 on a
  // screen 640 wide. The slot's main colour has to match it.
  return impl_->screen->iconShown(slot, impl_->screen->width() - 2, slot.y + 1);
}

std::vector<Rect> XfceTray::popups() { return impl_->screen->popups(); }
std::vector<Rect> XfceTray::entries(const Rect& menu) { return impl_->screen->entries(menu); }
Image XfceTray::grab(const Rect& area) { return impl_->screen->grab(area); }
int XfceTray::drawnPixels(const Rect& area) { return impl_->screen->drawnPixels(area); }

bool XfceTray::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  return impl_->screen->waitFor(pred, deadline);
}

void XfceTray::click(int x, int y, Button button) { impl_->screen->click(x, y, button); }
void XfceTray::hover(int x, int y) { impl_->screen->hover(x, y); }
void XfceTray::screenshot(const std::string& path) { impl_->screen->screenshot(path); }
XvfbScreen& XfceTray::screen() { return *impl_->screen; }

}  // namespace tarnwick::testing
