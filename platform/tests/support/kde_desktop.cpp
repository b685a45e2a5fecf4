/*
 * Runs a KDE Plasma desktop on an Xvfb display of its own and lets a test look at it and operate
 * it. The constructor writes the configuration, starts the X server, then the daemons, then
 * plasmashell, each step waiting for the bus names the next one needs. What is on screen is found
 * from window properties and from pixels that stand out against the background; waits re-check
 * after X events, which DAMAGE sends when something is drawn. A separate probe talks to PowerDevil
 * and the tray over the session bus, and sees signals only when its queue is dispatched.
 */
#include "platform/tests/support/kde_desktop.hpp"
#include "platform/tests/support/files.hpp"

#include <glob.h>
#include <poll.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// plasmashell takes 2-7 s here; the rest well under a second each.
constexpr auto kStartDeadline = 30s;
constexpr auto kStopGrace = 5s;
constexpr auto kCallTimeout = 10s;

constexpr const char* kPolicyAgent = "org.kde.Solid.PowerManagement.PolicyAgent";
constexpr const char* kPolicyAgentPath = "/org/kde/Solid/PowerManagement/PolicyAgent";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// XCB hands out replies allocated with malloc, which the caller must release with free(), not
// delete.
template <typename T>
struct Free {
  void operator()(T* pointer) const { std::free(pointer); }  // NOLINT(*-no-malloc)
};
template <typename T>
using Reply = std::unique_ptr<T, Free<T>>;

// ---- sd-bus ownership, local to the test support ----

struct BusClose {
  void operator()(sd_bus* bus) const noexcept { sd_bus_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const noexcept { sd_bus_message_unref(m); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const noexcept { sd_bus_slot_unref(slot); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// sd-bus fills in the name and message of an error, and the destructor releases them. A copy would
// release the same strings twice, hence no copying.
struct BusError : sd_bus_error {
  BusError() : sd_bus_error{} {}
  ~BusError() { sd_bus_error_free(this); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
};

// sd-bus returns a negative errno value instead of setting errno. Results of zero and above are
// passed through, so callers can loop while a read or an enter gives more than 0.
int check(int r, const std::string& what) {
  if (r < 0) throw std::runtime_error(what + ": " + std::strerror(-r));
  return r;
}

Bus connect(const std::string& address) {
  sd_bus* raw = nullptr;
  check(sd_bus_new(&raw), "sd_bus_new");
  // Owned before the first call that can throw, so a failure on the way closes the connection.
  Bus bus(raw);
  check(sd_bus_set_address(raw, address.c_str()), "sd_bus_set_address");
  // Marks the other end as a message bus, so that starting the connection sends the Hello call
  // that a bus expects first.
  check(sd_bus_set_bus_client(raw, 1), "sd_bus_set_bus_client");
  check(sd_bus_set_method_call_timeout(
            raw, static_cast<std::uint64_t>(
                     std::chrono::duration_cast<std::chrono::microseconds>(kCallTimeout).count())),
        "sd_bus_set_method_call_timeout");
  check(sd_bus_start(raw), "connect to " + address);
  return bus;
}

// Calls a method; the reply, or an exception naming the D-Bus error.
template <typename... Args>
Message call(sd_bus* bus, const std::string& destination, const std::string& path,
             const char* interface, const char* member, const char* signature, Args... args) {
  BusError error;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(bus, destination.c_str(), path.c_str(), interface, member,
                                   &error, &reply, signature, args...);
  Message owned(reply);
  if (r < 0) {
    throw std::runtime_error(std::string(member) + " on " + destination + ": " +
                             (error.name != nullptr ? std::string(error.name) + ": " +
                                                          (error.message ? error.message : "")
                                                    : std::string(std::strerror(-r))));
  }
  return owned;
}

// ---- the machine's Plasma ----

std::optional<std::string> libexec(const std::string& name) {
  // The first pattern covers multiarch folders, such as /usr/lib/x86_64-linux-gnu/libexec. For
  // each pattern only the first match is considered, and it must be executable.
  for (const std::string& pattern : {"/usr/lib/*/libexec/" + name, "/usr/libexec/" + name}) {
    glob_t found{};
    std::optional<std::string> path;
    if (::glob(pattern.c_str(), 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
      path = found.gl_pathv[0];
    }
    ::globfree(&found);
    if (path && ::access(path->c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // Closed before the check: text still in the buffer is written here, and a full disk would
  // otherwise go unnoticed.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The applets Plasma's system tray would add by itself, named as known: the tray then adds none
// of them, and holds status items only.
std::string trayApplets() {
  // The metadata is searched as text rather than parsed, so both patterns allow any spacing around
  // the colon. An applet counts only if it has the tray marker and an id.
  static const std::regex inTray(R"re("X-Plasma-NotificationArea"\s*:\s*"true")re");
  static const std::regex id(R"re("Id"\s*:\s*"([^"]+)")re");
  std::set<std::string> ids;
  for (const char* folder : {"/usr/share/plasma/plasmoids", "/usr/local/share/plasma/plasmoids"}) {
    // With an error code, a folder that does not exist gives an empty iteration instead of an
    // exception.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
      const std::string metadata = readFile((entry.path() / "metadata.json").string());
      std::smatch match;
      if (std::regex_search(metadata, inTray) && std::regex_search(metadata, match, id)) {
        ids.insert(match[1]);
      }
    }
  }
  std::string list;
  for (const std::string& applet : ids) list += (list.empty() ? "" : ",") + applet;
  return list;
}

// One panel at the bottom of the screen holding only the system tray (containment 1 with its
// applet 2, whose own containment is 3), as Plasma itself writes it.
std::string appletsConfig() {
  // The numbers tie the sections together: AppletOrder names applet 2, and its
  // SystrayContainmentId must be the number of the containment described last. The known items go
  // into that containment, since it is the one that holds the tray's entries.
  return "[Containments][1]\n"
         "activityId=\n"
         "formfactor=2\n"
         "immutability=1\n"
         "lastScreen=0\n"
         "location=4\n"
         "plugin=org.kde.panel\n"
         "wallpaperplugin=org.kde.image\n"
         "\n"
         "[Containments][1][Applets][2]\n"
         "immutability=1\n"
         "plugin=org.kde.plasma.systemtray\n"
         "\n"
         "[Containments][1][Applets][2][Configuration]\n"
         "SystrayContainmentId=3\n"
         "\n"
         "[Containments][1][General]\n"
         "AppletOrder=2\n"
         "\n"
         "[Containments][3]\n"
         "activityId=\n"
         "formfactor=2\n"
         "immutability=1\n"
         "lastScreen=0\n"
         "location=4\n"
         "plugin=org.kde.plasma.private.systemtray\n"
         "wallpaperplugin=org.kde.image\n"
         "\n"
         "[Containments][3][General]\n"
         "extraItems=\n"
         "knownItems=" +
         trayApplets() + "\n";
}

// ---- the screen ----

// The colour most pixels of the image have.
std::uint32_t background(const Image& image) {
  // The image must have at least one pixel, or the end of the map would be dereferenced; callers
  // return early on an empty one. Between equally frequent colours the numerically smallest wins,
  // because the map is ordered and max_element keeps the first.
  std::map<std::uint32_t, int> counts;
  for (std::uint32_t pixel : image.pixels) ++counts[pixel];
  return std::max_element(counts.begin(), counts.end(),
                          [](const auto& a, const auto& b) { return a.second < b.second; })
      ->first;
}

// The screen where nothing has been drawn yet: a colour neither Plasma nor an icon uses.
constexpr std::uint32_t kUnpainted = 0xFF00FF;

// Compares channel by channel, so that smoothing and faint shading do not count as drawing. A grey
// of 0x20 against 0x48 is exactly 40 apart and still the same; 0x49 is different.
bool differs(std::uint32_t a, std::uint32_t b) {
  for (int shift : {0, 8, 16}) {
    const int channelA = static_cast<int>((a >> shift) & 0xff);
    const int channelB = static_cast<int>((b >> shift) & 0xff);
    if (std::abs(channelA - channelB) > 40) return true;
  }
  return false;
}

// A name in both lists takes its value from extra and keeps its place, so no variable appears
// twice on that account.
Subprocess::Env merged(Subprocess::Env base, const Subprocess::Env& extra) {
  for (const auto& [name, value] : extra) {
    auto it = std::find_if(base.begin(), base.end(),
                           [&name = name](const auto& entry) { return entry.first == name; });
    if (it != base.end()) {
      it->second = value;
    } else {
      base.emplace_back(name, value);
    }
  }
  return base;
}

}  // namespace

// ---- KdeDesktop ----

struct KdeDesktop::Impl {
  // Not owned: the buses must outlive the desktop, whose programs run on them.
  PrivateBuses* buses = nullptr;
  std::filesystem::path directory;
  std::string display;
  Subprocess::Env env;
  std::optional<Subprocess> xvfb;
  // The desktop's programs, in the order they started; stopped the other way round.
  std::vector<std::pair<std::string, std::unique_ptr<Subprocess>>> programs;

  xcb_connection_t* connection = nullptr;
  xcb_window_t root = XCB_WINDOW_NONE;
  xcb_damage_damage_t damage = 0;
  // The server assigns extension event numbers when it starts, so this is worked out in
  // connectScreen() and not a constant.
  std::uint8_t damageEvent = 0;
  xcb_atom_t windowType = XCB_ATOM_NONE;
  xcb_atom_t dockType = XCB_ATOM_NONE;
  xcb_atom_t popupMenuType = XCB_ATOM_NONE;
  int screenWidth = 0;
  int screenHeight = 0;

  // Stops the programs newest first, while their X server is still up, then drops the test's own
  // connection and ends Xvfb last. Errors are swallowed one by one: a program that cannot be
  // stopped must not keep the others running, and an exception leaving a destructor would end the
  // test program.
  ~Impl() {
    for (auto it = programs.rbegin(); it != programs.rend(); ++it) {
      try {
        it->second->terminate(kStopGrace);
      } catch (...) {
      }
    }
    programs.clear();
    if (connection != nullptr) xcb_disconnect(connection);
    if (xvfb) {
      try {
        xvfb->terminate(kStopGrace);
      } catch (...) {
      }
    }
  }

  std::string logs() const {
    std::string text;
    for (const char* name : {"xvfb", "kactivitymanagerd", "kglobalaccel5", "kded5", "ksmserver",
                             "powerdevil", "plasmashell"}) {
      std::string log = readFile((directory / (std::string(name) + ".log")).string());
      // Only the tail is kept, where the cause of a failure usually stands; the dots mark the cut.
      if (log.size() > 3000) log = "..." + log.substr(log.size() - 3000);
      text += std::string("--- ") + name + ":\n" + log;
    }
    return text;
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("KDE Plasma: " + what + "\n" + logs());
  }

  // Keeps the program in the list that the destructor, pidOf() and the constructor's wait for
  // plasmashell read. The shell gets the log's path as $0 and the real command as its arguments;
  // its second exec replaces the shell, so the program keeps the shell's process id instead of
  // running as its child.
  void startProgram(const std::string& name, std::vector<std::string> argv,
                    const Subprocess::Env& extra = {}) {
    const std::string log = (directory / (name + ".log")).string();
    // Standard output goes to the log too: nobody reads a daemon's pipe between waits.
    argv.insert(argv.begin(), {"sh", "-c", "exec >>\"$0\"; exec \"$@\"", log});
    auto program = std::make_unique<Subprocess>(
        buses->inSession(std::move(argv)), merged(env, extra),
        SubprocessOptions{log, {"SESSION_MANAGER", "NOTIFY_SOCKET", "WAYLAND_DISPLAY"}});
    program->closeStdin();
    programs.emplace_back(name, std::move(program));
  }

  void waitForName(const std::string& name) {
    if (!buses->waitForSessionName(name, kStartDeadline)) fail(name + " did not appear");
  }

  void connectScreen() {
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
    // The version exchange comes before the other DAMAGE requests, as the extension expects of its
    // clients.
    Reply<xcb_damage_query_version_reply_t> version(xcb_damage_query_version_reply(
        connection, xcb_damage_query_version(connection, 1, 1), nullptr));
    if (!version) fail("DAMAGE does not answer on " + display);
    damage = xcb_generate_id(connection);
    // At this level the server reports once when the damaged area stops being empty, then stays
    // quiet until the area is subtracted. drainEvents() does that for each report it reads.
    xcb_damage_create(connection, damage, root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    // Also reports windows below the root being mapped, unmapped, moved or restacked, so a menu
    // that closes wakes a wait too.
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
    // Before Plasma starts, so that a part of the panel not yet painted is told from it.
    xcb_change_window_attributes(connection, root, XCB_CW_BACK_PIXEL, &kUnpainted);
    // A width and height of 0 mean the rest of the window, so this paints the whole root at once;
    // changing the background pixel alone draws nothing.
    xcb_clear_area(connection, 0, root, 0, 0, 0, 0);
    windowType = atom("_NET_WM_WINDOW_TYPE");
    dockType = atom("_NET_WM_WINDOW_TYPE_DOCK");
    popupMenuType = atom("_NET_WM_WINDOW_TYPE_POPUP_MENU");
    xcb_flush(connection);
  }

  // The 0 asks the server to create the atom if it is missing, so it is valid even before a
  // program has used the name. A failed request gives XCB_ATOM_NONE.
  xcb_atom_t atom(std::string_view name) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
        nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  // The list is a snapshot: a window in it may be gone by the next request. That is why the
  // queries below treat a missing reply as an ordinary answer and not as an error.
  std::vector<xcb_window_t> children(xcb_window_t window) {
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
    if (!tree) return {};
    const xcb_window_t* first = xcb_query_tree_children(tree.get());
    return {first, first + xcb_query_tree_children_length(tree.get())};
  }

  // WM_CLASS holds two strings, instance then class, each ended by a zero byte. Only the first is
  // taken, and strnlen keeps the search inside the property when the zero is missing. The length
  // 64 counts units of four bytes, so up to 256 bytes are read.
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

  // A window may list several types in order of preference; a match anywhere among the first 16
  // counts. The value's length comes in bytes and an atom takes four, so 8 bytes are two atoms.
  bool hasType(xcb_window_t window, xcb_atom_t type) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, windowType, XCB_ATOM_ATOM, 0, 16),
        nullptr));
    if (!reply || reply->format != 32) return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    return std::find(atoms, atoms + count, type) != atoms + count;
  }

  // The defaults describe a window that vanished before it was asked: not viewable, so panel() and
  // popups() pass over it.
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
    // The geometry's own position is relative to the parent window, so the origin is translated to
    // the root to get screen coordinates.
    Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, window, root, 0, 0), nullptr));
    if (!origin) return std::nullopt;
    return Rect{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
  }

  // Reads every event that has arrived; true if there was any.
  bool drainEvents() {
    bool any = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
      any = true;
      // The top bit marks events sent by another client through SendEvent; it is masked off to
      // compare the type alone.
      if ((event->response_type & 0x7f) == damageEvent) {
        // Empties the damaged area so that the next drawing is reported again. It happens before
        // the caller looks at the screen: whatever is drawn after it raises a new event.
        xcb_damage_subtract(connection, damage, XCB_NONE, XCB_NONE);
      }
      std::free(event);  // NOLINT(*-no-malloc)
    }
    // Without the flush the subtraction could stay in XCB's buffer while waitFor() sleeps, and no
    // further drawing would be reported.
    xcb_flush(connection);
    return any;
  }

  // Waits for the helper to finish, so its input has been sent or its file written on return. A
  // failure is thrown with the helper's own error output when it left any.
  void run(std::vector<std::string> argv) {
    Subprocess program(std::move(argv), {{"DISPLAY", display}});
    const auto status = program.waitExit(10s);
    if (status != 0) {
      throw std::runtime_error(program.stderrText().empty() ? "a helper program failed"
                                                            : program.stderrText());
    }
  }
};

PrivateBusesOptions KdeDesktop::busOptions() {
  return PrivateBusesOptions{SeededSession{"KDE", "x11", "kde-tests"}};
}

std::optional<std::string> KdeDesktop::unavailableReason() {
  if (auto reason = PrivateBuses::unavailableReason(busOptions())) return reason;
  for (const char* program : {"Xvfb", "xdotool", "import"}) {
    if (!findExecutable(program)) {
      return std::string(program) + " is not installed (Debian: xvfb, xdotool, imagemagick)";
    }
  }
  for (const char* program : {"plasmashell", "kded5", "ksmserver", "kglobalaccel5"}) {
    if (!findExecutable(program)) {
      return std::string(program) +
             " is not installed (Debian: plasma-workspace plasma-desktop powerdevil)";
    }
  }
  // The constructor dereferences what libexec() finds for these two without checking, so a test
  // has to ask here before it builds a desktop.
  for (const char* program : {"kactivitymanagerd", "org_kde_powerdevil"}) {
    if (!libexec(program)) {
      return std::string(program) + " is not installed (Debian: plasma-workspace powerdevil)";
    }
  }
  return std::nullopt;
}

// If a step throws, impl_ is already complete and its destructor stops whatever had started.
// fail() collects the logs before that happens, while building its message.
KdeDesktop::KdeDesktop(PrivateBuses& buses, const std::string& directory)
    : impl_(std::make_unique<Impl>()) {
  namespace fs = std::filesystem;
  Impl& d = *impl_;
  // The desktop needs the seeded session that busOptions() describes; buses started without it are
  // refused before anything is created.
  if (buses.sessionCgroup().empty()) {
    throw std::logic_error("KdeDesktop: start PrivateBuses with KdeDesktop::busOptions()");
  }
  d.buses = &buses;
  d.directory = directory;
  const fs::path base(directory);
  for (const char* folder : {"config", "cache", "data", "runtime"}) {
    fs::create_directories(base / folder);
  }
  // The XDG base directory specification wants the runtime folder open to its owner alone.
  fs::permissions(base / "runtime", fs::perms::owner_all);
  writeFile(base / "config/plasma-org.kde.plasma.desktop-appletsrc", appletsConfig());
  writeFile(base / "config/plasmashellrc", "[PlasmaViews][Panel 1][Defaults]\nthickness=44\n");
  // No screen locker coming up in the middle of a test.
  writeFile(base / "config/kscreenlockerrc",
            "[Daemon]\nAutolock=false\nLockOnResume=false\nTimeout=0\n");

  // Xvfb picks a free display number itself and writes it to standard output once it is ready, so
  // parallel runs do not collide and no separate wait is needed; a line of "99" becomes display
  // ":99". The depth of 24 is what grab() insists on, and -noreset keeps the server's state when
  // its last client leaves.
  d.xvfb.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset",
                                          "-screen", "0", "1024x768x24"},
                 Subprocess::Env{}, SubprocessOptions{(base / "xvfb.log").string(), {}});
  std::string number;
  if (!d.xvfb->waitForStdoutLine(number, 10s)) d.fail("Xvfb did not start");
  d.display = ":" + number;
  // Connected before any desktop program runs, so the marker colour is in place and no drawing
  // goes unreported.
  d.connectScreen();

  d.env = {{"DISPLAY", d.display},
           {"DBUS_SESSION_BUS_ADDRESS", buses.sessionBusAddress()},
           {"DBUS_SYSTEM_BUS_ADDRESS", buses.systemBusAddress()},
           {"XDG_CONFIG_HOME", (base / "config").string()},
           {"XDG_CACHE_HOME", (base / "cache").string()},
           {"XDG_DATA_HOME", (base / "data").string()},
           {"XDG_RUNTIME_DIR", (base / "runtime").string()},
           {"XDG_CURRENT_DESKTOP", "KDE"},
           {"XDG_SESSION_TYPE", "x11"},
           {"KDE_SESSION_VERSION", "5"},
           {"QT_QPA_PLATFORM", "xcb"},
           // No crash handler (drkonqi) that would keep a crashed program's window up.
           {"KDE_DEBUG", "1"},
           {"LANG", "C.UTF-8"}};

  // plasmashell needs the activity manager, which nothing starts on demand on a private bus.
  d.startProgram("kactivitymanagerd", {*libexec("kactivitymanagerd")});
  d.startProgram("kglobalaccel5", {"kglobalaccel5"});
  // Without KDE_FULL_SESSION kded5 loads no module by itself; the tray needs one.
  d.startProgram("kded5", {"kded5"});
  d.startProgram("ksmserver", {"ksmserver"});  // org.freedesktop.ScreenSaver
  d.startProgram("powerdevil", {*libexec("org_kde_powerdevil")});
  // The call below would find nobody to answer until kded5 owns its name.
  d.waitForName("org.kde.kded5");
  {
    Bus bus = connect(buses.sessionBusAddress());
    call(bus.get(), "org.kde.kded5", "/kded", "org.kde.kded5", "loadModule", "s",
         "statusnotifierwatcher");
  }
  // Everything plasmashell and the tests talk to must be on the bus first. The watcher comes from
  // the module just loaded, the rest from the daemons started above.
  for (const char* name : {kWatcher, "org.kde.ActivityManager", "org.freedesktop.ScreenSaver",
                           "org.freedesktop.PowerManagement.Inhibit", kPolicyAgent}) {
    d.waitForName(name);
  }
  // The variable goes to plasmashell alone; in the shared environment it would reach kded5 and the
  // programs under test as well.
  d.startProgram("plasmashell", {"plasmashell", "--no-respawn"}, {{"KDE_FULL_SESSION", "true"}});
  // The tray registers as a host under a name ending in its process id, so process 4321 is awaited
  // as org.kde.StatusNotifierHost-4321. back() is plasmashell only because it was started last.
  d.waitForName("org.kde.StatusNotifierHost-" + std::to_string(d.programs.back().second->pid()));
  // The name on the bus says nothing about the screen. Ready means that the panel is mapped, that
  // no pixel of it still has the marker colour, and that its tray is empty, so an icon seen later
  // belongs to the test.
  if (!waitFor(
          [&] {
            const auto area = panel();
            if (!area) return false;
            const Image image = grab(*area);
            return !image.pixels.empty() &&
                   std::find(image.pixels.begin(), image.pixels.end(), kUnpainted) ==
                       image.pixels.end() &&
                   trayIcons().empty();
          },
          kStartDeadline)) {
    d.fail("the panel did not show");
  }
}

// Defaulted here and not in the header, because destroying impl_ needs the complete Impl.
KdeDesktop::~KdeDesktop() = default;

const std::string& KdeDesktop::display() const { return impl_->display; }

Subprocess::Env KdeDesktop::environment() const { return impl_->env; }

// The caller owns the process: it is not added to the desktop's programs, so the desktop neither
// stops it nor includes its log. Variables in extra win over those of the session.
std::unique_ptr<Subprocess> KdeDesktop::start(std::vector<std::string> argv,
                                              const Subprocess::Env& extra,
                                              SubprocessOptions options) {
  return std::make_unique<Subprocess>(impl_->buses->inSession(std::move(argv)),
                                      merged(impl_->env, extra), std::move(options));
}

// Takes the names given to startProgram(), which are not always those of the executables:
// "powerdevil" is one, "org_kde_powerdevil" is not.
pid_t KdeDesktop::pidOf(const std::string& program) const {
  for (const auto& [name, process] : impl_->programs) {
    if (name == program) return process->pid();
  }
  throw std::out_of_range("KdeDesktop: no program " + program);
}

// plasmashell has other windows besides the panel. Its menus and tooltips place themselves
// (override redirect) and its desktop is no dock, so the checks together leave the panel. Empty
// while it is not mapped.
std::optional<Rect> KdeDesktop::panel() {
  Impl& d = *impl_;
  for (xcb_window_t window : d.children(d.root)) {
    const auto state = d.shown(window);
    if (!state.viewable || state.overrideRedirect || d.instance(window) != "plasmashell" ||
        !d.hasType(window, d.dockType)) {
      continue;
    }
    return d.onScreen(window);
  }
  return std::nullopt;
}

// Finds icons by their pixels. Each column of the panel gets its highest and lowest drawn row,
// then neighbouring columns are joined into rectangles from left to right. An icon that hardly
// differs from the panel's colour is not found, and no panel or an empty grab gives no icons.
std::vector<Rect> KdeDesktop::trayIcons() {
  const auto area = panel();
  if (!area) return {};
  const Image image = grab(*area);
  if (image.pixels.empty()) return {};
  const std::uint32_t ground = background(image);
  // The panel's edge: a line along its top.
  constexpr int kEdge = 3;
  const int width = image.area.width;
  const int height = image.area.height;
  // -1 marks a column without any drawing; the grouping below relies on it.
  std::vector<int> top(static_cast<std::size_t>(width), -1);
  std::vector<int> bottom(static_cast<std::size_t>(width), -1);
  for (int x = 0; x < width; ++x) {
    // Skips rows at the top and at the bottom alike: in a panel 44 pixels high, rows 3 to 40 are
    // examined.
    for (int y = kEdge; y < height - kEdge; ++y) {
      if (!differs(image.at(x, y), ground)) continue;
      const auto column = static_cast<std::size_t>(x);
      if (top[column] < 0) top[column] = y;
      bottom[column] = y;
    }
  }
  // Columns with drawing, a few apart at most, make one icon.
  constexpr int kGap = 4;
  std::vector<Rect> icons;
  for (int x = 0; x < width;) {
    if (top[static_cast<std::size_t>(x)] < 0) {
      ++x;
      continue;
    }
    const int left = x;
    int right = x;
    int upper = height;
    int lower = 0;
    // Up to four empty columns stay inside an icon. With drawing in columns 10 to 12 and from 17
    // on, the gap reaches 4 and is reset at 17, so it is one icon. If drawing resumes at 18, the
    // fifth empty column ends the loop and 18 starts the next icon, while right still says 12.
    for (int gap = 0; x < width && gap <= kGap; ++x) {
      const auto column = static_cast<std::size_t>(x);
      if (top[column] < 0) {
        ++gap;
        continue;
      }
      gap = 0;
      right = x;
      upper = std::min(upper, top[column]);
      lower = std::max(lower, bottom[column]);
    }
    // Left, right, upper and lower are all inclusive, hence the + 1: columns 10 to 12 are 3 wide.
    // The panel's origin turns them into screen coordinates that click() can use.
    icons.push_back(Rect{area->x + left, area->y + upper, right - left + 1, lower - upper + 1});
  }
  return icons;
}

// Returns menus in stacking order, so the last rectangle is the topmost. Menus are told from other
// windows by override redirect together with the popup menu type.
std::vector<Rect> KdeDesktop::popups() {
  Impl& d = *impl_;
  std::vector<Rect> found;
  // The root's children come bottom to top: a submenu is stacked over the menu it came from.
  for (xcb_window_t window : d.children(d.root)) {
    const auto state = d.shown(window);
    if (!state.viewable || !state.overrideRedirect || !d.hasType(window, d.popupMenuType)) continue;
    const auto area = d.onScreen(window);
    // Smaller windows are left out: a menu can be mapped before it has its real size.
    if (area && area->width >= 40 && area->height >= 20) found.push_back(*area);
  }
  return found;
}

// Splits a menu into runs of rows with drawing on them, separated by rows of plain background. A
// rectangle spans the menu's full width but only the drawn height: with the menu at y 600 and
// drawing in rows 10 to 21, the entry is at y 610 and 12 high.
std::vector<Rect> KdeDesktop::entries(const Rect& menu) {
  const Image image = grab(menu);
  if (image.pixels.empty()) return {};
  const std::uint32_t ground = background(image);
  constexpr int kBorder = 3;
  auto drawn = [&](int y) {
    for (int x = kBorder; x < image.area.width - kBorder; ++x) {
      if (differs(image.at(x, y), ground)) return true;
    }
    return false;
  };
  std::vector<Rect> rows;
  int start = -1;
  // Goes one row past the last one examined, where inside is false without reading a pixel; that
  // closes a run reaching down to the border.
  for (int y = kBorder; y <= image.area.height - kBorder; ++y) {
    const bool inside = y < image.area.height - kBorder && drawn(y);
    if (inside && start < 0) start = y;
    if (!inside && start >= 0) {
      // Runs of three rows or fewer are dropped, so a thin separator line does not count as an
      // entry.
      if (y - start > 3) rows.push_back(Rect{menu.x, menu.y + start, menu.width, y - start});
      start = -1;
    }
  }
  return rows;
}

// Cuts the wanted rectangle to the screen first, because X refuses to read an image outside it.
// For x -10 and width 50, left becomes 0 and the width 40. A rectangle wholly outside gives a
// width or height of 0 and an image without pixels, which callers must check for.
Image KdeDesktop::grab(const Rect& wanted) {
  Impl& d = *impl_;
  const int left = std::max(wanted.x, 0);
  const int top = std::max(wanted.y, 0);
  const Rect area{left, top, std::max(0, std::min(wanted.x + wanted.width, d.screenWidth) - left),
                  std::max(0, std::min(wanted.y + wanted.height, d.screenHeight) - top)};
  Image image{area, {}};
  if (area.width == 0 || area.height == 0) return image;
  Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
      d.connection,
      xcb_get_image(d.connection, XCB_IMAGE_FORMAT_Z_PIXMAP, d.root,
                    static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y),
                    static_cast<std::uint16_t>(area.width), static_cast<std::uint16_t>(area.height),
                    ~0U),
      nullptr));
  const auto count = static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height);
  // The loop below reads four bytes for each pixel, so another depth or a shorter reply is refused
  // here.
  if (!reply || reply->depth != 24 ||
      static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < count * 4) {
    throw std::runtime_error("cannot read the screen at " + std::to_string(area.x) + "," +
                             std::to_string(area.y) + " " + std::to_string(area.width) + "x" +
                             std::to_string(area.height));
  }
  const std::uint8_t* data = xcb_get_image_data(reply.get());
  image.pixels.reserve(count);
  // The bytes 30 20 10 and a filler become 0x102030, the same order as kUnpainted. The filler is
  // dropped, so equal colours compare equal.
  for (std::size_t i = 0; i < count; ++i) {
    // 32 bits per pixel, blue first.
    image.pixels.push_back(static_cast<std::uint32_t>(data[4 * i + 2]) << 16 |
                           static_cast<std::uint32_t>(data[4 * i + 1]) << 8 | data[4 * i]);
  }
  return image;
}

bool KdeDesktop::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  Impl& d = *impl_;
  const auto end = Clock::now() + deadline;
  for (;;) {
    if (pred()) return true;
    // Must come before the poll: while pred() waits for replies, XCB may already have read events
    // into its own queue, and the socket would then show nothing. After any event the condition is
    // checked again, so a change made during the check is not lost.
    if (d.drainEvents()) continue;
    // Rounded up, so that a last fraction of a millisecond still sleeps instead of ending the wait
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left <= 0ms) return false;
    pollfd fd{xcb_get_file_descriptor(d.connection), POLLIN, 0};
    // The time is up, but the condition gets one last check. An interrupted poll returns -1 and
    // simply goes round again.
    if (::poll(&fd, 1, static_cast<int>(left.count())) == 0) return pred();
    if (xcb_connection_has_error(d.connection) != 0) return false;
  }
}

// Moving, clicking and parking go into one xdotool command, so they run in order without a new
// process between them. Parked means the middle of the right edge, (1023, 384) on this screen,
// away from the panel at the bottom and from hover effects there. The enumerator's value is passed
// as the X button number.
void KdeDesktop::click(int x, int y, Button button, Pointer after) {
  Impl& d = *impl_;
  std::vector<std::string> command{"xdotool",         "mousemove",
                                   std::to_string(x), std::to_string(y),
                                   "click",           std::to_string(static_cast<int>(button))};
  if (after == Pointer::parked) {
    command.insert(command.end(), {"mousemove", std::to_string(d.screenWidth - 1),
                                   std::to_string(d.screenHeight / 2)});
  }
  d.run(std::move(command));
}

void KdeDesktop::key(const std::string& name) { impl_->run({"xdotool", "key", name}); }

void KdeDesktop::screenshot(const std::string& path) {
  impl_->run({"import", "-silent", "-window", "root", path});
}

std::string KdeDesktop::logs() const { return impl_->logs(); }

// ---- PlasmaProbe ----

namespace {

// PowerDevil 5.27 introspects its lists as a{ss} and sends a(ss); either is read.
std::vector<PlasmaInhibition> readInhibitions(sd_bus_message* m) {
  // Peeking consumes nothing, so the array can be entered afterwards with the shape it really has.
  char type = 0;
  const char* contents = nullptr;
  check(sd_bus_message_peek_type(m, &type, &contents), "peek the inhibitions");
  if (type != 'a' || contents == nullptr ||
      (std::string_view(contents) != "(ss)" && std::string_view(contents) != "{ss}")) {
    throw std::runtime_error(std::string("inhibitions of an unknown shape: ") + type +
                             (contents != nullptr ? contents : ""));
  }
  // sd-bus calls a struct 'r' and a dictionary entry 'e'; both hold the same two strings, so one
  // loop reads either.
  const char inner = contents[0] == '(' ? 'r' : 'e';
  check(sd_bus_message_enter_container(m, 'a', contents), "enter the inhibitions");
  std::vector<PlasmaInhibition> list;
  // Entering returns 0 at the end of the array, which ends the loop; an error throws from check().
  while (check(sd_bus_message_enter_container(m, inner, "ss"), "enter an inhibition") > 0) {
    const char* application = nullptr;
    const char* reason = nullptr;
    check(sd_bus_message_read(m, "ss", &application, &reason), "read an inhibition");
    list.push_back({application, reason});
    check(sd_bus_message_exit_container(m), "leave an inhibition");
  }
  check(sd_bus_message_exit_container(m), "leave the inhibitions");
  return list;
}

// Turns a dbusmenu label into what the user sees: a single underscore marks the access key and is
// dropped, a double one stands for a real underscore. "_Save__As" becomes "Save_As", and a lone
// underscore at the end disappears.
std::string withoutMnemonics(const std::string& label) {
  std::string shown;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '_') {
      if (i + 1 < label.size() && label[i + 1] == '_') shown += label[++i];
      continue;
    }
    shown += label[i];
  }
  return shown;
}

}  // namespace

// The callbacks get a plain pointer to this object, so it must keep its address while the slots
// live; the probe holds it by unique_ptr. The bus is declared first and thus destroyed last, after
// the slots that belong to it.
struct PlasmaProbe::Impl {
  Bus bus;
  Slot agentSignals;
  Slot itemSignals;
  Slot registrations;
  std::vector<InhibitionsChange> changes;
  int layoutUpdates = 0;
  int registered = 0;
  std::string item;  // the item's bus name
  // followItem() stores the item's own object path here for a moment, then the path of its menu.
  std::string menuPath;

  // The match lets through every signal of PowerDevil's connection, so others are dropped here.
  // Exceptions are caught inside because the caller is sd-bus, which is C code. If only the second
  // list cannot be read, the first is kept.
  static int onAgentSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    if (sd_bus_message_is_signal(m, kPolicyAgent, "InhibitionsChanged") <= 0) return 0;
    // The time is that of dispatching, not of arrival: a signal waiting in the queue is stamped
    // when the probe next looks.
    InhibitionsChange change{Clock::now(), {}, {}};
    try {
      change.added = readInhibitions(m);
      check(sd_bus_message_enter_container(m, 'a', "s"), "enter the removed");
      const char* application = nullptr;
      while (check(sd_bus_message_read_basic(m, 's', &application), "read the removed") > 0) {
        change.removed.emplace_back(application);
      }
    } catch (const std::exception&) {
      // Kept as it came: an announcement that cannot be read is still one.
    }
    self->changes.push_back(std::move(change));
    return 0;
  }

  // Watches the whole menu interface of the followed item, but counts changes of layout only.
  static int onItemSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    if (sd_bus_message_is_signal(m, kMenuInterface, "LayoutUpdated") > 0) {
      ++static_cast<Impl*>(userdata)->layoutUpdates;
    }
    return 0;
  }

  static int onRegistered(sd_bus_message*, void* userdata, sd_bus_error*) {
    ++static_cast<Impl*>(userdata)->registered;
    return 0;
  }

  // Handles whatever has come in.
  void dispatch() {
    // sd_bus_process() handles one message at a time and returns 0 when none is left, so it is
    // called until then.
    while (check(sd_bus_process(bus.get(), nullptr), "sd_bus_process") > 0) {
    }
  }
};

// Adding a match waits for the bus to confirm it, so signals sent after the constructor has
// returned are not missed. They queue up on the connection until something dispatches them.
PlasmaProbe::PlasmaProbe(const std::string& sessionAddress) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.bus = connect(sessionAddress);
  sd_bus_slot* slot = nullptr;
  // Every signal of PowerDevil's connection, whichever of its names it goes by.
  check(sd_bus_add_match(d.bus.get(), &slot,
                         (std::string("type='signal',sender='") + kPolicyAgent + "'").c_str(),
                         &Impl::onAgentSignal, &d),
        "watch PowerDevil");
  d.agentSignals.reset(slot);
  slot = nullptr;
  check(sd_bus_match_signal(d.bus.get(), &slot, kWatcher, "/StatusNotifierWatcher", kWatcher,
                            "StatusNotifierItemRegistered", &Impl::onRegistered, &d),
        "watch the watcher");
  d.registrations.reset(slot);
}

PlasmaProbe::~PlasmaProbe() = default;

bool PlasmaProbe::hasInhibition(std::uint32_t flags) {
  const Message reply = call(impl_->bus.get(), kPolicyAgent, kPolicyAgentPath, kPolicyAgent,
                             "HasInhibition", "u", flags);
  // sd-bus stores a D-Bus boolean as an int; a C++ bool would be too small for what it writes.
  int has = 0;
  check(sd_bus_message_read_basic(reply.get(), 'b', &has), "read HasInhibition");
  return has != 0;
}

std::vector<PlasmaInhibition> PlasmaProbe::listInhibitions() {
  const Message reply =
      call(impl_->bus.get(), kPolicyAgent, kPolicyAgentPath, kPolicyAgent, "ListInhibitions", "");
  return readInhibitions(reply.get());
}

// Takes in what has arrived before it answers. The reference is to the live list: a later dispatch
// may append to it and invalidate iterators and references to its elements.
const std::vector<PlasmaProbe::InhibitionsChange>& PlasmaProbe::inhibitionsChanges() {
  impl_->dispatch();
  return impl_->changes;
}

// Finds the tray item whose bus name belongs to the process, then its menu, and watches that. The
// previous item is forgotten first, so after a false return menu() throws instead of reading the
// old one.
bool PlasmaProbe::followItem(pid_t pid, std::chrono::milliseconds deadline) {
  Impl& d = *impl_;
  d.item.clear();
  d.itemSignals.reset();
  const auto find = [&] {
    const Message reply =
        call(d.bus.get(), kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
             "Get", "ss", kWatcher, "RegisteredStatusNotifierItems");
    check(sd_bus_message_enter_container(reply.get(), 'v', "as"), "enter the items");
    check(sd_bus_message_enter_container(reply.get(), 'a', "s"), "enter the items");
    const char* entry = nullptr;
    while (check(sd_bus_message_read_basic(reply.get(), 's', &entry), "read an item") > 0) {
      // "service/path", or a bus name alone.
      const std::string text = entry;
      // An entry ":1.42/StatusNotifierItem" splits into the name ":1.42" and the path after it. An
      // entry without a slash is all name, since substr takes everything when find gives npos, and
      // gets the usual path.
      const std::string service = text.substr(0, text.find('/'));
      if (processBehind(d.bus.get(), service) == pid) {
        d.item = service;
        d.menuPath = text.find('/') == std::string::npos ? "/StatusNotifierItem"
                                                         : text.substr(text.find('/'));
        return true;
      }
    }
    return false;
  };
  if (!waitFor(find, deadline)) return false;
  // menuPath still holds the item's own path in this call; the reply's Menu property then replaces
  // it.
  const Message reply = call(d.bus.get(), d.item, d.menuPath, "org.freedesktop.DBus.Properties",
                             "Get", "ss", "org.kde.StatusNotifierItem", "Menu");
  const char* path = nullptr;
  check(sd_bus_message_read(reply.get(), "v", "o", &path), "read the item's Menu");
  d.menuPath = path;
  sd_bus_slot* slot = nullptr;
  check(sd_bus_match_signal(d.bus.get(), &slot, d.item.c_str(), d.menuPath.c_str(), kMenuInterface,
                            nullptr, &Impl::onItemSignal, &d),
        "watch the item's menu");
  d.itemSignals.reset(slot);
  // Starts the count anew, so that it speaks of this item alone.
  d.layoutUpdates = 0;
  return true;
}

// Returns the top level as text, each visible entry followed by a bar: "Open|---|Quit|" is two
// entries with a separator between them. Hidden entries leave no trace, and an empty menu gives an
// empty string.
std::string PlasmaProbe::menu() {
  Impl& d = *impl_;
  if (d.item.empty()) throw std::logic_error("PlasmaProbe: followItem() first");
  const Message reply =
      call(d.bus.get(), d.item, d.menuPath, kMenuInterface, "GetLayout", "iias", 0, -1, 0);
  // Reading is strictly in the order of the signature: revision, then the root's id, properties
  // and children. What is not wanted has to be skipped, or the next read meets the wrong type.
  sd_bus_message* m = reply.get();
  std::uint32_t revision = 0;
  check(sd_bus_message_read(m, "u", &revision), "read the revision");
  check(sd_bus_message_enter_container(m, 'r', "ia{sv}av"), "enter the root");
  std::int32_t id = 0;
  check(sd_bus_message_read(m, "i", &id), "read the root's id");
  check(sd_bus_message_skip(m, "a{sv}"), "skip the root's properties");
  check(sd_bus_message_enter_container(m, 'a', "v"), "enter the entries");
  std::string text;
  // Each child is a struct wrapped in a variant, so there are two containers to enter here and two
  // to leave at the end.
  while (check(sd_bus_message_enter_container(m, 'v', "(ia{sv}av)"), "enter an entry") > 0) {
    check(sd_bus_message_enter_container(m, 'r', "ia{sv}av"), "enter an entry");
    check(sd_bus_message_read(m, "i", &id), "read an entry's id");
    std::string label;
    std::string type;
    // dbusmenu leaves out properties that have their default value, so an entry that says nothing
    // is visible and has no type.
    bool visible = true;
    check(sd_bus_message_enter_container(m, 'a', "{sv}"), "enter the properties");
    while (check(sd_bus_message_enter_container(m, 'e', "sv"), "enter a property") > 0) {
      const char* key = nullptr;
      check(sd_bus_message_read_basic(m, 's', &key), "read a property's name");
      const std::string_view name = key;
      const char* value = nullptr;
      int flag = 0;
      if (name == "label" || name == "type") {
        check(sd_bus_message_read(m, "v", "s", &value), "read a text property");
        (name == "label" ? label : type) = value;
      } else if (name == "visible") {
        check(sd_bus_message_read(m, "v", "b", &flag), "read visible");
        visible = flag != 0;
      } else {
        // The value must be consumed even when it is of no interest: sd-bus refuses to leave a
        // container that has not been read to its end.
        check(sd_bus_message_skip(m, "v"), "skip a property");
      }
      check(sd_bus_message_exit_container(m), "leave a property");
    }
    check(sd_bus_message_exit_container(m), "leave the properties");
    // Submenus are not descended into; only the entry that opens one appears in the text.
    check(sd_bus_message_skip(m, "av"), "skip the children");
    check(sd_bus_message_exit_container(m), "leave an entry");
    check(sd_bus_message_exit_container(m), "leave an entry");
    if (visible) text += (type == "separator" ? std::string("---") : withoutMnemonics(label)) + "|";
  }
  return text;
}

int PlasmaProbe::layoutUpdates() {
  impl_->dispatch();
  return impl_->layoutUpdates;
}

// Dispatches before each check, so pred() sees the counters and lists as they are now. At the
// deadline the condition has just been checked, so nothing more is tried. Signals queued while
// pred() makes calls of its own are not slept over, since sd_bus_wait() returns at once when
// messages are waiting.
bool PlasmaProbe::waitUntil(const std::function<bool()>& pred, Clock::time_point end) {
  Impl& d = *impl_;
  for (;;) {
    d.dispatch();
    if (pred()) return true;
    const auto left = std::chrono::ceil<std::chrono::microseconds>(end - Clock::now());
    if (left <= 0us) return false;
    check(sd_bus_wait(d.bus.get(), static_cast<std::uint64_t>(left.count())), "sd_bus_wait");
  }
}

}  // namespace tarnwick::testing
