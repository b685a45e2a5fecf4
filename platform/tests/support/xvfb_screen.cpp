// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/tests/support/xvfb_screen.hpp"
#include "platform/tests/support/files.hpp"

#include <poll.h>
#include <xcb/damage.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs an Xvfb server, watches it over an XCB connection, and judges what is on it from window
// properties and pixels. Impl owns the server and the connection; connect() subscribes to drawing,
// window and screen saver events, and drainEvents() consumes them, re-arming the damage report as
// it goes. waitFor() ties these together by testing a condition again after events arrive. Pixel
// questions go through grab(), which clips to the screen, and then compare against the commonest
// colour of the image. Input and screenshots are left to xdotool and import, run to their end.
template <typename T>
struct Free {
  void operator()(T* pointer) const { std::free(pointer); }  // NOLINT(*-no-malloc)
};
template <typename T>
using Reply = std::unique_ptr<T, Free<T>>;

// The screen where nothing has been drawn yet: a colour no panel, icon or menu uses.
constexpr std::uint32_t kUnpainted = 0xFF00FF;

// Xvfb given the time to remove its lock and socket in /tmp as it stops.
constexpr auto kStopGrace = 5s;

}  // namespace

struct XvfbScreen::Impl {
  std::string directory;
  std::optional<Subprocess> xvfb;
  std::string display;

  // Owned here and closed in the destructor; xcb_connect returns an object even when it fails, and
  // that one has to be released too.
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = XCB_WINDOW_NONE;
  xcb_damage_damage_t damage = 0;
  // The server assigns event numbers to extensions as it runs, so these two are worked out in
  // connect().
  std::uint8_t damageEvent = 0;
  std::uint8_t saverEvent = 0;
  // How often the screen saver came on, as far as its events have been read.
  int blankings = 0;
  xcb_atom_t windowType = XCB_ATOM_NONE;
  xcb_atom_t tooltipType = XCB_ATOM_NONE;
  // Atoms asked for by name, each asked for once.
  std::map<std::string, xcb_atom_t, std::less<>> atoms;
  int screenWidth = 0;
  int screenHeight = 0;
  // Where click() leaves the pointer when asked to park it; connect() picks the bottom right
  // corner.
  int parkX = 0;
  int parkY = 0;

  // Also runs when the XvfbScreen constructor throws, so it copes with a server that has no
  // connection yet. The connection is closed while the server still lives, and an exception from
  // stopping it is swallowed, since one leaving a destructor would end the test program.
  ~Impl() {
    if (connection != nullptr) xcb_disconnect(connection);
    if (xvfb) {
      try {
        xvfb->terminate(kStopGrace);
      } catch (...) {
      }
    }
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(what + "\n--- Xvfb:\n" + readFile(directory + "/xvfb.log"));
  }

  void connect() {
    connection = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection) != 0) fail("cannot connect to " + display);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    root = screen->root;
    screenWidth = screen->width_in_pixels;
    screenHeight = screen->height_in_pixels;
    // The last pixel, not the size: 639 and 479 on a screen of 640 by 480.
    parkX = screenWidth - 1;
    parkY = screenHeight - 1;

    // This reply belongs to the connection's own cache, so unlike the others it is not wrapped in
    // Reply and must not be freed.
    const xcb_query_extension_reply_t* extension =
        xcb_get_extension_data(connection, &xcb_damage_id);
    if (extension == nullptr || extension->present == 0) fail(display + " has no DAMAGE extension");
    damageEvent = static_cast<std::uint8_t>(extension->first_event + XCB_DAMAGE_NOTIFY);
    // The client states the version it speaks before it uses the extension; waiting for the answer
    // also shows that the extension works.
    Reply<xcb_damage_query_version_reply_t> version(xcb_damage_query_version_reply(
        connection, xcb_damage_query_version(connection, 1, 1), nullptr));
    if (!version) fail("DAMAGE does not answer on " + display);
    damage = xcb_generate_id(connection);
    // At this level the server sends one event when the damaged region stops being empty and then
    // stays silent until drainEvents() empties it. Damage to the root takes in what its child
    // windows draw.
    xcb_damage_create(connection, damage, root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    // Reports the mapping, unmapping, moving and restacking of the root's direct children, which
    // need not come with any drawing.
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
    // The X server's own screen saver, which blanks the screen after the blank time: told when
    // it comes on or goes off, so that a wait for it wakes then.
    const xcb_query_extension_reply_t* saver =
        xcb_get_extension_data(connection, &xcb_screensaver_id);
    if (saver == nullptr || saver->present == 0) {
      fail(display + " has no MIT-SCREEN-SAVER extension");
    }
    saverEvent = static_cast<std::uint8_t>(saver->first_event + XCB_SCREENSAVER_NOTIFY);
    xcb_screensaver_select_input(connection, root, XCB_SCREENSAVER_EVENT_NOTIFY_MASK);
    // Before any desktop starts, so that a part of it not yet painted is told from what it draws.
    xcb_change_window_attributes(connection, root, XCB_CW_BACK_PIXEL, &kUnpainted);
    // A new background pixel alone repaints nothing; the clear does, and a width and height of 0
    // reach to the window's far edges.
    xcb_clear_area(connection, 0, root, 0, 0, 0, 0);
    windowType = atom("_NET_WM_WINDOW_TYPE");
    tooltipType = atom("_NET_WM_WINDOW_TYPE_TOOLTIP");
    xcb_flush(connection);
  }

  xcb_atom_t atom(std::string_view name) {
    if (const auto known = atoms.find(name); known != atoms.end()) return known->second;
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
        nullptr));
    // A failed reply is not stored, so the name is asked for again next time. The server creates
    // names it does not know, so XCB_ATOM_NONE here means failure and not an unknown name.
    if (!reply) return XCB_ATOM_NONE;
    atoms.emplace(name, reply->atom);
    return reply->atom;
  }

  std::vector<xcb_window_t> children(xcb_window_t window) {
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
    // A window may be destroyed between being listed and being asked about. This and the queries
    // below then return an empty result, so callers simply pass over it.
    if (!tree) return {};
    const xcb_window_t* first = xcb_query_tree_children(tree.get());
    return {first, first + xcb_query_tree_children_length(tree.get())};
  }

  // The instance part of WM_CLASS.
  std::string instance(xcb_window_t window) {
    // The length of 64 counts units of 32 bits, so up to 256 bytes are read.
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection,
        xcb_get_property(connection, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64),
        nullptr));
    if (!reply || reply->format != 8) return {};
    const auto* text = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
    // WM_CLASS holds two strings, each ended by a zero byte, and strnlen stops at the first:
    // "panel\0Panel\0" gives "panel". The bound guards against a property without a zero byte.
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
    // Viewable means that the window and its ancestors are mapped; a mapped child of a hidden
    // window does not count.
    return {reply->map_state == XCB_MAP_STATE_VIEWABLE, reply->override_redirect != 0};
  }

  std::optional<Rect> onScreen(xcb_window_t window) {
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
    if (!geometry) return std::nullopt;
    // A window's geometry is relative to its parent, so its own corner 0,0 is translated to the
    // root to get screen coordinates.
    Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, window, root, 0, 0), nullptr));
    if (!origin) return std::nullopt;
    return Rect{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
  }

  // True when `type` is one of the window's types (_NET_WM_WINDOW_TYPE).
  bool hasType(xcb_window_t window, xcb_atom_t type) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, windowType, XCB_ATOM_ATOM, 0, 16),
        nullptr));
    // A window without the property answers with format 0 and ends here as well.
    if (!reply || reply->format != 32) return false;
    const auto* types = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    // The length is in bytes and an atom takes four: 8 bytes are two types.
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    return std::find(types, types + count, type) != types + count;
  }

  // Popup menus on screen, the first opened first; of the window type `type` only, unless it
  // is none.
  std::vector<Rect> popups(xcb_atom_t type) {
    std::vector<Rect> found;
    // The root's children come bottom to top: a submenu is stacked over the menu it came from.
    for (xcb_window_t window : children(root)) {
      const auto state = shown(window);
      // Menus bypass the window manager through override-redirect; tooltips do too and are told
      // apart by their type.
      if (!state.viewable || !state.overrideRedirect || hasType(window, tooltipType)) continue;
      if (type != XCB_ATOM_NONE && !hasType(window, type)) continue;
      const auto area = onScreen(window);
      // A compositing shell (Cinnamon's) stacks a window over the whole screen: no menu.
      const bool wholeScreen = area && area->width >= screenWidth && area->height >= screenHeight;
      // Windows narrower than 40 or lower than 20 pixels are not counted as menus.
      if (area && area->width >= 40 && area->height >= 20 && !wholeScreen) found.push_back(*area);
    }
    return found;
  }

  // The first viewable window of the class instance `name` at or below `window`.
  std::optional<xcb_window_t> find(xcb_window_t window, const std::string& name, int depth) {
    // Depth-first, the window itself before its children. A depth of 0 tests this window alone,
    // and 4 reaches four levels further down. A hidden match does not end the search.
    if (instance(window) == name && shown(window).viewable) return window;
    if (depth == 0) return std::nullopt;
    for (xcb_window_t child : children(window)) {
      if (auto found = find(child, name, depth - 1)) return found;
    }
    return std::nullopt;
  }

  // Reads every event that has arrived; true if there was any.
  bool drainEvents() {
    bool any = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
      any = true;
      // The top bit marks events sent by another client and is masked off before the comparison.
      if ((event->response_type & 0x7f) == damageEvent) {
        // Subtracting the whole region empties it, which lets the server report the next drawing.
        // Without this the first damage event would be the last.
        xcb_damage_subtract(connection, damage, XCB_NONE, XCB_NONE);
      } else if ((event->response_type & 0x7f) == saverEvent &&
                 reinterpret_cast<const xcb_screensaver_notify_event_t*>(event)->state ==
                     XCB_SCREENSAVER_STATE_ON) {
        ++blankings;
      }
      std::free(event);  // NOLINT(*-no-malloc)
    }
    // Sends the subtractions on their way; left in the buffer while waitFor() sleeps, they would
    // keep the server silent.
    xcb_flush(connection);
    return any;
  }

  void run(std::vector<std::string> argv) {
    Subprocess program(std::move(argv), Subprocess::Env{{"DISPLAY", display}});
    const auto status = program.waitExit(10s);
    // An empty status, from a program still running after 10 s, differs from 0 and fails as well.
    if (status != 0) {
      throw std::runtime_error(program.stderrText().empty() ? "a helper program failed"
                                                            : program.stderrText());
    }
  }
};

std::optional<std::string> XvfbScreen::unavailableReason() {
  for (const char* program : {"Xvfb", "xdotool", "import"}) {
    if (!findExecutable(program)) {
      return std::string(program) + " is not installed (Debian: xvfb, xdotool, imagemagick)";
    }
  }
  return std::nullopt;
}

XvfbScreen::XvfbScreen(const std::string& directory, int width, int height)
    : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.directory = directory;
  // With -displayfd 1 the server picks a free display number itself and writes it to stdout once
  // it is ready, so parallel tests do not collide. -noreset keeps its state when the last client
  // leaves, and the depth of 24 is what grab() requires.
  d.xvfb.emplace(
      std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen",
                               "0", std::to_string(width) + "x" + std::to_string(height) + "x24"},
      Subprocess::Env{}, SubprocessOptions{directory + "/xvfb.log", {}});
  std::string number;
  if (!d.xvfb->waitForStdoutLine(number, 10s)) d.fail("Xvfb did not start");
  // The line read is the bare number: 99 becomes ":99".
  d.display = ":" + number;
  d.connect();
}

XvfbScreen::~XvfbScreen() = default;

const std::string& XvfbScreen::display() const { return impl_->display; }
int XvfbScreen::width() const { return impl_->screenWidth; }
int XvfbScreen::height() const { return impl_->screenHeight; }

std::optional<Rect> XvfbScreen::find(const std::string& outer, const std::string& inner,
                                     int depth) {
  for (xcb_window_t top : impl_->children(impl_->root)) {
    if (impl_->instance(top) != outer || !impl_->shown(top).viewable) continue;
    // A matching outer window without the inner one does not end the search; the next top-level
    // window is tried.
    if (auto window = impl_->find(top, inner, depth)) return impl_->onScreen(*window);
  }
  return std::nullopt;
}

std::optional<Rect> XvfbScreen::findOfType(const std::string& instance, const std::string& type) {
  const auto window = windowOfType(instance, type);
  if (!window) return std::nullopt;
  return impl_->onScreen(*window);
}

std::optional<std::uint32_t> XvfbScreen::windowOfType(const std::string& instance,
                                                      const std::string& type) {
  Impl& d = *impl_;
  const xcb_atom_t wanted = d.atom(type);
  // Without this, a failed lookup would go on to compare window types with XCB_ATOM_NONE.
  if (wanted == XCB_ATOM_NONE) return std::nullopt;
  for (xcb_window_t top : d.children(d.root)) {
    const auto state = d.shown(top);
    // The opposite of popups(): override-redirect windows are skipped. Among several matches the
    // lowest in the stacking order is returned.
    if (!state.viewable || state.overrideRedirect || d.instance(top) != instance ||
        !d.hasType(top, wanted)) {
      continue;
    }
    return top;
  }
  return std::nullopt;
}

bool XvfbScreen::iconShown(const Rect& area, int backgroundX, int backgroundY) {
  const Image icon = grab(area);
  const Image ground = grab(Rect{backgroundX, backgroundY, 1, 1});
  // Empty images are ruled out first, because background() needs at least one pixel. The slot's
  // main colour must then equal the reference pixel exactly, which a half-painted panel fails.
  if (icon.pixels.empty() || ground.pixels.empty() || background(icon) != ground.pixels[0] ||
      unpainted(icon)) {
    return false;
  }
  // Reads the screen again and wants more than 20 pixels that stand out from the background.
  return drawnPixels(icon.area) > 20;
}

// Finds the separate marks in a strip, such as icons side by side: runs of columns with at least
// one drawn pixel, divided by plain columns. A mark has the strip's full height.
std::vector<Rect> XvfbScreen::marks(const Rect& area) {
  const Image image = grab(area);
  std::vector<Rect> found;
  if (image.pixels.empty()) return found;
  const std::uint32_t ground = background(image);
  int start = -1;
  // Goes one column past the end, where nothing counts as drawn, so that a mark touching the right
  // edge is closed too. With the strip at x 100 and columns 3 to 7 drawn, the run closes at 8 and
  // gives x 103, width 5.
  for (int x = 0; x <= image.area.width; ++x) {
    bool drawn = false;
    for (int y = 0; x < image.area.width && y < image.area.height && !drawn; ++y) {
      drawn = differs(image.at(x, y), ground);
    }
    if (drawn && start < 0) start = x;
    if (!drawn && start >= 0) {
      found.push_back(Rect{image.area.x + start, image.area.y, x - start, image.area.height});
      start = -1;
    }
  }
  return found;
}

bool XvfbScreen::unpainted(const Rect& area) { return unpainted(grab(area)); }

bool XvfbScreen::unpainted(const Image& image) {
  // A single pixel of exactly this colour is enough.
  return std::find(image.pixels.begin(), image.pixels.end(), kUnpainted) != image.pixels.end();
}

std::uint32_t XvfbScreen::background(const Image& image) {
  std::map<std::uint32_t, int> counts;
  for (std::uint32_t pixel : image.pixels) ++counts[pixel];
  // The image must not be empty, or there is no element to point to; callers check that first. On
  // a tie the lower colour value wins, since the map is ordered and max_element keeps the first of
  // equals.
  return std::max_element(counts.begin(), counts.end(),
                          [](const auto& a, const auto& b) { return a.second < b.second; })
      ->first;
}

bool XvfbScreen::differs(std::uint32_t a, std::uint32_t b) {
  for (int shift : {0, 8, 16}) {
    const int channelA = static_cast<int>((a >> shift) & 0xff);
    const int channelB = static_cast<int>((b >> shift) & 0xff);
    // One channel is enough, and the limit itself does not count: 0x20 against 0x48 is 40 apart
    // and the same, against 0x49 it is 41 and differs.
    if (std::abs(channelA - channelB) > 40) return true;
  }
  return false;
}

std::vector<Rect> XvfbScreen::popups() { return impl_->popups(XCB_ATOM_NONE); }

std::vector<Rect> XvfbScreen::popups(const std::string& type) {
  const xcb_atom_t wanted = impl_->atom(type);
  // Must return here: XCB_ATOM_NONE passed on would mean menus of whatever type.
  if (wanted == XCB_ATOM_NONE) return {};
  return impl_->popups(wanted);
}

Image XvfbScreen::grab(const Rect& wanted) {
  // The part on screen: the server refuses to read beyond it.
  const int left = std::max(wanted.x, 0);
  const int top = std::max(wanted.y, 0);
  const Rect area{left, top,
                  std::max(0, std::min(wanted.x + wanted.width, impl_->screenWidth) - left),
                  std::max(0, std::min(wanted.y + wanted.height, impl_->screenHeight) - top)};
  Image image{area, {}};
  // An area wholly off the screen ends with no pixels, which callers test for. The image carries
  // the clipped area, so positions in it count from there: x -5 with width 20 becomes x 0 with
  // width 15.
  if (area.width == 0 || area.height == 0) return image;
  Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
      impl_->connection,
      xcb_get_image(impl_->connection, XCB_IMAGE_FORMAT_Z_PIXMAP, impl_->root,
                    static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y),
                    static_cast<std::uint16_t>(area.width), static_cast<std::uint16_t>(area.height),
                    ~0U),
      nullptr));
  const auto count = static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height);
  // The loop below reads four bytes for each pixel, so depth and length are checked before it.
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

int XvfbScreen::drawnPixels(const Rect& area) {
  const Image image = grab(area);
  if (image.pixels.empty()) return 0;
  const std::uint32_t ground = background(image);
  return static_cast<int>(
      std::count_if(image.pixels.begin(), image.pixels.end(),
                    [&](std::uint32_t pixel) { return differs(pixel, ground); }));
}

// Splits a menu into its entries by looking for horizontal bands of drawn pixels, once the menu's
// body has been told from what surrounds it.
std::vector<Rect> XvfbScreen::entries(const Rect& menu) {
  const Image image = grab(menu);
  if (image.pixels.empty()) return {};
  const std::uint32_t ground = background(image);
  const int width = image.area.width;
  const int height = image.area.height;
  // A menu drawn under a compositor has a shadow around it, inside its window: the body is
  // where most of each row and column is the menu's own colour.
  const auto body = [&](int count, int across, auto at) {
    std::pair<int, int> range{-1, -1};
    for (int i = 0; i < count; ++i) {
      int plain = 0;
      for (int j = 0; j < across; ++j) plain += at(i, j) == ground ? 1 : 0;
      // At least half must be the background colour: of 200 pixels, 100 pass and 99 do not. The
      // range spans from the first line that passes to the last, so a highlighted row between them
      // stays inside.
      if (2 * plain < across) continue;
      if (range.first < 0) range.first = i;
      range.second = i;
    }
    return range;
  };
  const auto columns = body(width, height, [&](int x, int y) { return image.at(x, y); });
  // The same search with the axes swapped: here the first index is the row and the second the
  // column.
  const auto lines = body(height, width, [&](int y, int x) { return image.at(x, y); });
  const int left = columns.first;
  const int right = columns.second;
  const int top = lines.first;
  const int bottom = lines.second;
  // No column or no row is mostly plain, so there is no body to divide.
  if (left < 0 || top < 0) return {};
  // Pixels left out along each edge of the body, so that a frame line is not taken for part of an
  // entry.
  constexpr int kBorder = 3;
  auto drawn = [&](int y) {
    for (int x = left + kBorder; x <= right - kBorder; ++x) {
      if (differs(image.at(x, y), ground)) return true;
    }
    return false;
  };
  std::vector<Rect> rows;
  int start = -1;
  // Runs one row past the last usable one, where inside is false, to close an entry that reaches
  // the bottom.
  for (int y = top + kBorder; y <= bottom - kBorder + 1; ++y) {
    const bool inside = y <= bottom - kBorder && drawn(y);
    if (inside && start < 0) start = y;
    if (!inside && start >= 0) {
      // Bands of up to 3 rows are dropped, which is how separators fall out: rows 10 to 13 are 4
      // high and stay, a line of 1 does not.
      if (y - start > 3) {
        rows.push_back(
            Rect{image.area.x + left, image.area.y + start, right - left + 1, y - start});
      }
      start = -1;
    }
  }
  return rows;
}

bool XvfbScreen::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  for (;;) {
    if (pred()) return true;
    // Waiting for replies, as pred() may do, can move events from the socket into XCB's queue,
    // where poll would not see them. The queue is therefore emptied before sleeping, and after any
    // event the condition is tested again.
    if (impl_->drainEvents()) continue;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left <= 0ms) return false;
    pollfd fd{xcb_get_file_descriptor(impl_->connection), POLLIN, 0};
    // A last look at the deadline. An interrupted poll returns -1 and goes round the loop again.
    if (::poll(&fd, 1, static_cast<int>(left.count())) == 0) return pred();
    // A broken connection keeps its descriptor ready, so without this the loop would spin until
    // the deadline.
    if (xcb_connection_has_error(impl_->connection) != 0) return false;
  }
}

void XvfbScreen::click(int x, int y, Button button, Pointer after) {
  std::vector<std::string> command{"xdotool",         "mousemove",
                                   std::to_string(x), std::to_string(y),
                                   "click",           std::to_string(static_cast<int>(button))};
  // Part of the same xdotool command, so the pointer leaves only after the click and no hover
  // effect stays under it.
  if (after == Pointer::parked) {
    command.insert(command.end(),
                   {"mousemove", std::to_string(impl_->parkX), std::to_string(impl_->parkY)});
  }
  impl_->run(std::move(command));
}

// Moves nothing by itself; later clicks that park the pointer use the new place.
void XvfbScreen::parkPointerAt(int x, int y) {
  impl_->parkX = x;
  impl_->parkY = y;
}

void XvfbScreen::hover(int x, int y) {
  impl_->run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
}

void XvfbScreen::key(const std::string& name) { impl_->run({"xdotool", "key", name}); }

void XvfbScreen::keys(const std::vector<std::string>& names) {
  // One command for the whole sequence keeps the order, with 50 ms between keys.
  std::vector<std::string> argv{"xdotool", "key", "--delay", "50"};
  argv.insert(argv.end(), names.begin(), names.end());
  impl_->run(std::move(argv));
}

bool XvfbScreen::blanked() {
  Reply<xcb_screensaver_query_info_reply_t> info(xcb_screensaver_query_info_reply(
      impl_->connection, xcb_screensaver_query_info(impl_->connection, impl_->root), nullptr));
  // Asks the server for the state at this moment; without an answer it reads as not blanked.
  return info && info->state == XCB_SCREENSAVER_STATE_ON;
}

int XvfbScreen::blankings() {
  // The count grows only as events are read, so those that have arrived are taken in first. On,
  // off and on again counts as two.
  impl_->drainEvents();
  return impl_->blankings;
}

void XvfbScreen::setBlankTime(std::chrono::seconds after) {
  // As `xset s SECONDS` sets it: blanking preferred, exposures allowed, no cycling.
  xcb_set_screen_saver(impl_->connection, static_cast<std::int16_t>(after.count()), 0,
                       XCB_BLANKING_PREFERRED, XCB_EXPOSURES_ALLOWED);
  // Its answer comes after the request before it has been carried out.
  Reply<xcb_get_screen_saver_reply_t> set(xcb_get_screen_saver_reply(
      impl_->connection, xcb_get_screen_saver(impl_->connection), nullptr));
  // Catches a refused value too: 40000 does not fit the 16-bit field, turns negative and is
  // rejected, so the old time is read back and differs.
  if (!set || set->timeout != after.count()) throw std::runtime_error("the blank time was not set");
}

std::chrono::seconds XvfbScreen::blankTime() {
  Reply<xcb_get_screen_saver_reply_t> set(xcb_get_screen_saver_reply(
      impl_->connection, xcb_get_screen_saver(impl_->connection), nullptr));
  // 0 stands both for a saver that is switched off and for a missing answer.
  return std::chrono::seconds(set ? set->timeout : 0);
}

void XvfbScreen::paintBackground(std::uint32_t colour) {
  xcb_change_window_attributes(impl_->connection, impl_->root, XCB_CW_BACK_PIXEL, &colour);
  xcb_clear_area(impl_->connection, 0, impl_->root, 0, 0, 0, 0);
  // No reply is awaited here, so without the flush the requests could stay in the buffer.
  xcb_flush(impl_->connection);
}

void XvfbScreen::screenshot(const std::string& path) {
  // The program is waited for, so the picture has been written when this returns.
  impl_->run({"import", "-silent", "-window", "root", path});
}

}  // namespace tarnwick::testing
