#include "platform/tests/support/xfce_tray.hpp"
#include "platform/tests/support/files.hpp"

#include <glob.h>
#include <poll.h>
#include <sys/stat.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <typename T>
struct Free {
  void operator()(T* pointer) const { std::free(pointer); }  // NOLINT(*-no-malloc)
};
template <typename T>
using Reply = std::unique_ptr<T, Free<T>>;

std::optional<std::string> findXfconfd() {
  glob_t found{};
  std::optional<std::string> path;
  if (::glob("/usr/lib/*/xfce4/xfconf/xfconfd", 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
    path = found.gl_pathv[0];
  } else if (std::filesystem::exists("/usr/lib/xfce4/xfconf/xfconfd")) {
    path = "/usr/lib/xfce4/xfconf/xfconfd";
  }
  ::globfree(&found);
  return path;
}

// The colour most pixels of the image have.
std::uint32_t background(const Image& image) {
  std::map<std::uint32_t, int> counts;
  for (std::uint32_t pixel : image.pixels) ++counts[pixel];
  return std::max_element(counts.begin(), counts.end(),
                          [](const auto& a, const auto& b) { return a.second < b.second; })
      ->first;
}

// The screen where nothing has been drawn yet: a colour no panel, icon or menu uses.
constexpr std::uint32_t kUnpainted = 0xFF00FF;

bool differs(std::uint32_t a, std::uint32_t b) {
  for (int shift : {0, 8, 16}) {
    const int channelA = static_cast<int>((a >> shift) & 0xff);
    const int channelB = static_cast<int>((b >> shift) & 0xff);
    if (std::abs(channelA - channelB) > 40) return true;
  }
  return false;
}

}  // namespace

struct XfceTray::Impl {
  std::string directory;
  std::optional<Subprocess> xvfb;
  std::optional<Subprocess> xfconfd;
  std::optional<Subprocess> panel;
  std::string display;
  Subprocess::Env env;

  xcb_connection_t* connection = nullptr;
  xcb_window_t root = XCB_WINDOW_NONE;
  xcb_damage_damage_t damage = 0;
  std::uint8_t damageEvent = 0;
  xcb_atom_t windowType = XCB_ATOM_NONE;
  xcb_atom_t tooltipType = XCB_ATOM_NONE;
  int screenWidth = 0;
  int screenHeight = 0;

  ~Impl() {
    if (connection != nullptr) xcb_disconnect(connection);
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(what + "\n--- Xvfb:\n" + readFile(directory + "/xvfb.log") +
                             "--- xfconfd:\n" + readFile(directory + "/xfconfd.log") +
                             "--- xfce4-panel:\n" + readFile(directory + "/panel.log"));
  }

  void connect() {
    connection = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection) != 0) fail("cannot connect to " + display);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    root = screen->root;
    screenWidth = screen->width_in_pixels;
    screenHeight = screen->height_in_pixels;

    const xcb_query_extension_reply_t* extension =
        xcb_get_extension_data(connection, &xcb_damage_id);
    if (extension == nullptr || extension->present == 0) fail(display + " has no DAMAGE extension");
    damageEvent = static_cast<std::uint8_t>(extension->first_event + XCB_DAMAGE_NOTIFY);
    Reply<xcb_damage_query_version_reply_t> version(xcb_damage_query_version_reply(
        connection, xcb_damage_query_version(connection, 1, 1), nullptr));
    if (!version) fail("DAMAGE does not answer on " + display);
    damage = xcb_generate_id(connection);
    xcb_damage_create(connection, damage, root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
    // Before the panel starts, so that a part of it not yet painted is told from what it draws.
    xcb_change_window_attributes(connection, root, XCB_CW_BACK_PIXEL, &kUnpainted);
    xcb_clear_area(connection, 0, root, 0, 0, 0, 0);
    windowType = atom("_NET_WM_WINDOW_TYPE");
    tooltipType = atom("_NET_WM_WINDOW_TYPE_TOOLTIP");
    xcb_flush(connection);
  }

  xcb_atom_t atom(std::string_view name) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
        nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  std::vector<xcb_window_t> children(xcb_window_t window) {
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
    if (!tree) return {};
    const xcb_window_t* first = xcb_query_tree_children(tree.get());
    return {first, first + xcb_query_tree_children_length(tree.get())};
  }

  // The instance part of WM_CLASS.
  std::string instance(xcb_window_t window) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection,
        xcb_get_property(connection, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64),
        nullptr));
    if (!reply || reply->format != 8) return {};
    const auto* text = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
    return std::string(text, strnlen(text, length));
  }

  struct Shown {
    bool viewable = false;
    bool overrideRedirect = false;
  };
  Shown shown(xcb_window_t window) {
    Reply<xcb_get_window_attributes_reply_t> reply(xcb_get_window_attributes_reply(
        connection, xcb_get_window_attributes(connection, window), nullptr));
    if (!reply) return {};
    return {reply->map_state == XCB_MAP_STATE_VIEWABLE, reply->override_redirect != 0};
  }

  std::optional<Rect> onScreen(xcb_window_t window) {
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
    if (!geometry) return std::nullopt;
    Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, window, root, 0, 0), nullptr));
    if (!origin) return std::nullopt;
    return Rect{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
  }

  bool isTooltip(xcb_window_t window) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, windowType, XCB_ATOM_ATOM, 0, 16),
        nullptr));
    if (!reply || reply->format != 32) return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    return std::find(atoms, atoms + count, tooltipType) != atoms + count;
  }

  // The first viewable window of the class instance `name` at or below `window`.
  std::optional<xcb_window_t> find(xcb_window_t window, const std::string& name, int depth) {
    if (instance(window) == name && shown(window).viewable) return window;
    if (depth == 0) return std::nullopt;
    for (xcb_window_t child : children(window)) {
      if (auto found = find(child, name, depth - 1)) return found;
    }
    return std::nullopt;
  }

  // The tray plugin runs in its own process; its window is embedded in the panel's.
  std::optional<Rect> tray() {
    for (xcb_window_t panel : children(root)) {
      if (instance(panel) != "xfce4-panel" || !shown(panel).viewable) continue;
      if (auto plug = find(panel, "wrapper-2.0", 4)) return onScreen(*plug);
    }
    return std::nullopt;
  }

  // Reads every event that has arrived; true if there was any.
  bool drainEvents() {
    bool any = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
      any = true;
      if ((event->response_type & 0x7f) == damageEvent) {
        xcb_damage_subtract(connection, damage, XCB_NONE, XCB_NONE);
      }
      std::free(event);  // NOLINT(*-no-malloc)
    }
    xcb_flush(connection);
    return any;
  }

  void run(std::vector<std::string> argv) {
    Subprocess program(std::move(argv), env);
    const auto status = program.waitExit(10s);
    if (status != 0) {
      throw std::runtime_error(program.stderrText().empty() ? "a helper program failed"
                                                            : program.stderrText());
    }
  }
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
  fs::create_directories(base / "config/xfce4/xfconf/xfce-perchannel-xml");
  fs::create_directories(base / "cache");
  fs::create_directories(base / "data");
  fs::create_directories(base / "runtime");
  fs::permissions(base / "runtime", fs::perms::owner_all);
  // One 32 px panel at the top of the screen holding only the Status Tray, as in the demo.
  fs::copy_file(TARNWICK_PANEL_CONFIG,
                base / "config/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml");

  d.xvfb.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset",
                                          "-screen", "0", "640x480x24"},
                 Subprocess::Env{}, SubprocessOptions{(base / "xvfb.log").string(), {}});
  std::string number;
  if (!d.xvfb->waitForStdoutLine(number, 10s)) d.fail("Xvfb did not start");
  d.display = ":" + number;
  d.connect();

  d.env = {{"DISPLAY", d.display},
           {"DBUS_SESSION_BUS_ADDRESS", buses.sessionBusAddress()},
           {"XDG_CONFIG_HOME", (base / "config").string()},
           {"XDG_CACHE_HOME", (base / "cache").string()},
           {"XDG_DATA_HOME", (base / "data").string()},
           {"XDG_RUNTIME_DIR", (base / "runtime").string()},
           {"NO_AT_BRIDGE", "1"},
           {"GTK_A11Y", "none"}};
  const SubprocessOptions quiet{(base / "xfconfd.log").string(), {"SESSION_MANAGER"}};
  d.xfconfd.emplace(std::vector<std::string>{*findXfconfd()}, d.env, quiet);
  if (!buses.waitForSessionName("org.xfce.Xfconf")) d.fail("xfconfd did not start");
  d.panel.emplace(std::vector<std::string>{"xfce4-panel", "--disable-wm-check"}, d.env,
                  SubprocessOptions{(base / "panel.log").string(), {"SESSION_MANAGER"}});
  if (!buses.waitForSessionName("org.kde.StatusNotifierWatcher", 20s) ||
      !waitFor([&] { return d.tray().has_value(); })) {
    d.fail("the tray did not show");
  }
}

XfceTray::~XfceTray() = default;

const std::string& XfceTray::display() const { return impl_->display; }

Rect XfceTray::itemSlot() {
  const auto tray = impl_->tray();
  if (!tray) throw std::runtime_error("the tray is not on screen");
  return Rect{tray->x + tray->width - tray->height, tray->y, tray->height, tray->height};
}

bool XfceTray::itemShown() {
  // An empty tray is narrower than a slot, and its "rightmost slot" takes in what lies left of
  // it (the panel's edge, say).
  const auto tray = impl_->tray();
  if (!tray || tray->width < tray->height || tray->x < 0) return false;
  const Image icon = grab(itemSlot());
  // A panel still being painted is no icon, however many pixels differ.
  const Image panel = grab(Rect{impl_->screenWidth - 2, icon.area.y + 1, 1, 1});
  if (icon.pixels.empty() || panel.pixels.empty() || background(icon) != panel.pixels[0] ||
      std::find(icon.pixels.begin(), icon.pixels.end(), kUnpainted) != icon.pixels.end()) {
    return false;
  }
  return drawnPixels(icon.area) > 20;
}

std::vector<Rect> XfceTray::popups() {
  std::vector<Rect> found;
  // The root's children come bottom to top: a submenu is stacked over the menu it came from.
  for (xcb_window_t window : impl_->children(impl_->root)) {
    const auto state = impl_->shown(window);
    if (!state.viewable || !state.overrideRedirect || impl_->isTooltip(window)) continue;
    const auto area = impl_->onScreen(window);
    if (area && area->width >= 40 && area->height >= 20) found.push_back(*area);
  }
  return found;
}

Image XfceTray::grab(const Rect& wanted) {
  // The part on screen: the server refuses to read beyond it.
  const int left = std::max(wanted.x, 0);
  const int top = std::max(wanted.y, 0);
  const Rect area{left, top,
                  std::max(0, std::min(wanted.x + wanted.width, impl_->screenWidth) - left),
                  std::max(0, std::min(wanted.y + wanted.height, impl_->screenHeight) - top)};
  Image image{area, {}};
  if (area.width == 0 || area.height == 0) return image;
  Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
      impl_->connection,
      xcb_get_image(impl_->connection, XCB_IMAGE_FORMAT_Z_PIXMAP, impl_->root,
                    static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y),
                    static_cast<std::uint16_t>(area.width), static_cast<std::uint16_t>(area.height),
                    ~0U),
      nullptr));
  const auto count = static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height);
  if (!reply || reply->depth != 24 ||
      static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < count * 4) {
    throw std::runtime_error("cannot read the screen at " + std::to_string(area.x) + "," +
                             std::to_string(area.y) + " " + std::to_string(area.width) + "x" +
                             std::to_string(area.height));
  }
  const std::uint8_t* data = xcb_get_image_data(reply.get());
  image.pixels.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // 32 bits per pixel, blue first.
    image.pixels.push_back(static_cast<std::uint32_t>(data[4 * i + 2]) << 16 |
                           static_cast<std::uint32_t>(data[4 * i + 1]) << 8 | data[4 * i]);
  }
  return image;
}

int XfceTray::drawnPixels(const Rect& area) {
  const Image image = grab(area);
  if (image.pixels.empty()) return 0;
  const std::uint32_t ground = background(image);
  return static_cast<int>(
      std::count_if(image.pixels.begin(), image.pixels.end(),
                    [&](std::uint32_t pixel) { return differs(pixel, ground); }));
}

std::vector<Rect> XfceTray::entries(const Rect& menu) {
  const Image image = grab(menu);
  if (image.pixels.empty()) return {};
  const std::uint32_t ground = background(image);
  constexpr int kBorder = 3;
  auto drawn = [&](int y) {
    for (int x = kBorder; x < menu.width - kBorder; ++x) {
      if (differs(image.at(x, y), ground)) return true;
    }
    return false;
  };
  std::vector<Rect> rows;
  int start = -1;
  for (int y = kBorder; y <= menu.height - kBorder; ++y) {
    const bool inside = y < menu.height - kBorder && drawn(y);
    if (inside && start < 0) start = y;
    if (!inside && start >= 0) {
      if (y - start > 3) rows.push_back(Rect{menu.x, menu.y + start, menu.width, y - start});
      start = -1;
    }
  }
  return rows;
}

bool XfceTray::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  for (;;) {
    if (pred()) return true;
    if (impl_->drainEvents()) continue;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left <= 0ms) return false;
    pollfd fd{xcb_get_file_descriptor(impl_->connection), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) == 0) return pred();
    if (xcb_connection_has_error(impl_->connection) != 0) return false;
  }
}

void XfceTray::click(int x, int y, Button button) {
  // The pointer is parked in a corner afterwards, so no hover highlight stays in the picture.
  impl_->run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click",
              std::to_string(static_cast<int>(button)), "mousemove",
              std::to_string(impl_->screenWidth - 1), std::to_string(impl_->screenHeight - 1)});
}

void XfceTray::hover(int x, int y) {
  impl_->run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
}

void XfceTray::screenshot(const std::string& path) {
  impl_->run({"import", "-silent", "-window", "root", path});
}

}  // namespace tarnwick::testing
