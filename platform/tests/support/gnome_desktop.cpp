// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/tests/support/gnome_desktop.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/bus/sd_bus.hpp"
#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/desktop_checks.hpp"
#include "platform/tests/support/files.hpp"
#include "platform/tests/support/upower.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kSession = "tarnwick-test";
constexpr const char* kHelper = "tarnwick-test-helper@tarnwick.test";
constexpr const char* kAppIndicator = "ubuntu-appindicators@ubuntu.com";
// The AppIndicator extension's log domain, whose debug messages the shell writes to its log.
constexpr const char* kAppIndicatorLog = "Ubuntu-AppIndicators";
constexpr const char* kHelperName = "org.tarnwick.GnomeTestHelper";
constexpr const char* kShell = "org.gnome.Shell";
constexpr const char* kSessionManager = "org.gnome.SessionManager";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationService = "org.gnome.Shell.Notifications";
constexpr const char* kPowerManager = "/usr/libexec/gsd-power";
constexpr const char* kPowerManagerName = "org.gnome.SettingsDaemon.Power";
constexpr const char* kUpowerName = "org.freedesktop.UPower";
constexpr const char* kDconfService = "/usr/libexec/dconf-service";
constexpr const char* kScreenSaver = "org.gnome.ScreenSaver";
constexpr const char* kDisplayConfig = "org.gnome.Mutter.DisplayConfig";
constexpr auto kStartDeadline = 30s;
constexpr auto kLogoutDeadline = 10s;
constexpr auto kCallTimeout = 10s;

// A session whose only component is the headless shell; gnome-session starts it, waits for it to
// register, and ends it at logout.
constexpr const char* kSessionFile =
    "[GNOME Session]\n"
    "Name=Tarnwick test session\n"
    "RequiredComponents=tarnwick-test-shell;\n"
    "DesktopNames=GNOME\n";

// Saved as tarnwick-test-shell.desktop, the name the session file requires. The virtual monitor
// sets the coordinates for click() and trayIcon(): x from 0 to 1279, y from 0 to 799.
constexpr const char* kShellEntry =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=GNOME Shell (headless)\n"
    "Exec=gnome-shell --headless --virtual-monitor 1280x800 --mode=tarnwick-test\n"
    "NoDisplay=true\n"
    "X-GNOME-Autostart-Phase=DisplayServer\n"
    "X-GNOME-Provides=panel;windowmanager;\n"
    "X-GNOME-Autostart-Notify=true\n"
    "X-GNOME-AutoRestart=false\n";

// The user's mode with the tray, unless there is to be none. The test's helper is the user's own
// extension (see writeSettings): the mode's extensions are off while the screen shield is up.
std::string shellMode(GnomeDesktop::Tray tray) {
  const std::string extensions =
      tray == GnomeDesktop::Tray::appIndicator ? std::string("\"") + kAppIndicator + "\"" : "";
  return "{ \"parentMode\": \"user\",\n  \"enabledExtensions\": [" + extensions + "] }\n";
}

// What is installed: the shell's version, and how its session manager starts a session.
struct Installed {
  int shellMajor = 0;
  // gnome-session up to 47 runs a session without systemd in its builtin mode; 48 has none, and
  // runs one as the service it is under systemd, which needs no user manager either.
  bool builtinSessions = true;
};

constexpr const char* kSessionBinary = "/usr/libexec/gnome-session-binary";

// The whole output of a short command, or nothing if it did not end well within seconds.
std::optional<std::string> outputOf(const std::vector<std::string>& argv) {
  Subprocess command(argv);
  command.closeStdin();
  if (command.waitExit(10s) != 0) return std::nullopt;
  return command.stdoutText();
}

Installed installed() {
  Installed found;
  // "GNOME Shell 48.7"
  const std::string version = outputOf({"gnome-shell", "--version"}).value_or("");
  const auto digits = version.find_first_of("0123456789");
  if (digits != std::string::npos) found.shellMajor = std::atoi(version.c_str() + digits);
  found.builtinSessions =
      contains(outputOf({kSessionBinary, "--help-all"}).value_or(""), "--builtin");
  return found;
}

// It stays on while the screen shield is up (the shell's unlock-dialog mode), which turns the
// other extensions off until it is lowered.
std::string helperMetadata(int shellMajor) {
  return std::string("{ \"uuid\": \"") + kHelper +
         "\", \"name\": \"Tarnwick test helper\", \"shell-version\": [\"" +
         std::to_string(shellMajor) +
         "\"],\n"
         "  \"session-modes\": [\"user\", \"unlock-dialog\"],\n"
         "  \"description\": \"Opens the shell to the end-to-end tests of Tarnwick.\" }\n";
}

// The helper extension. GNOME 43 answers Eval and Screenshot only in unsafe mode, and has no
// command-line switch for it. The pointer is made at once: a virtual device is not ready for the
// first events sent right after its creation. What the test's scripts need of the shell's own
// modules is in global.tarnwickTest: Eval cannot import them since the shell's modules are ES
// modules (GNOME 45), and an extension is one since then too: only its head differs.
constexpr const char* kHelperHead43 =
    R"js(const { Clutter, Gio, GLib } = imports.gi;
const Main = imports.ui.main;
const MessageTray = imports.ui.messageTray;
const PopupMenu = imports.ui.popupMenu;
const SystemActions = imports.misc.systemActions;
)js";

constexpr const char* kHelperHead45 =
    R"js(import Clutter from 'gi://Clutter';
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import * as Main from 'resource:///org/gnome/shell/ui/main.js';
import * as MessageTray from 'resource:///org/gnome/shell/ui/messageTray.js';
import * as PopupMenu from 'resource:///org/gnome/shell/ui/popupMenu.js';
import * as SystemActions from 'resource:///org/gnome/shell/misc/systemActions.js';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';
)js";

constexpr const char* kHelperBody =
    R"js(
// Opens the shell to an end-to-end test of its own session: unsafe mode (Eval and Screenshot), no
// banners, the overview hidden once the shell has started, and a virtual pointer to click with.
// It tells the test on the session bus: it takes the name org.tarnwick.GnomeTestHelper once the
// shell has started and the overview is gone, and sends the signal Painted after every frame, and
// whenever a menu gains an entry or the message tray a notification (neither paints anything
// while closed, and the test's session shows no banners).
const NAME = 'org.tarnwick.GnomeTestHelper';
const PATH = '/org/tarnwick/GnomeTestHelper';

let startedId = 0;
let paintedId = 0;
let pendingId = 0;
let nameId = 0;
let sourceAddedId = 0;
const addMenuItem = PopupMenu.PopupMenuBase.prototype.addMenuItem;

function tell() {
    if (pendingId)
        return;
    pendingId = GLib.idle_add(GLib.PRIORITY_DEFAULT, () => {
        pendingId = 0;
        Gio.DBus.session.emit_signal(null, PATH, NAME, 'Painted', null);
        return GLib.SOURCE_REMOVE;
    });
}

function announce() {
    paintedId = global.stage.connect('after-paint', tell);
    PopupMenu.PopupMenuBase.prototype.addMenuItem = function (...args) {
        const added = addMenuItem.apply(this, args);
        tell();
        return added;
    };
    sourceAddedId = Main.messageTray.connect('source-added', (tray, source) => {
        source.connect('notification-added', tell);
        tell();
    });
    nameId = Gio.bus_own_name_on_connection(Gio.DBus.session, NAME,
        Gio.BusNameOwnerFlags.NONE, null, null);
}

function started() {
    // The sign of unsafe mode in the top bar, there by now (GNOME 48 makes its indicators after
    // the extensions are enabled); and the notices a session of root gets at start.
    const quickSettings = Main.panel.statusArea.quickSettings;
    if (quickSettings?._unsafeMode?.get_parent())
        quickSettings._unsafeMode.get_parent().remove_child(quickSettings._unsafeMode);
    Main.messageTray.getSources().forEach(source => source.destroy());
    if (!Main.overview.visible) {
        announce();
        return;
    }
    const hiddenId = Main.overview.connect('hidden', () => {
        Main.overview.disconnect(hiddenId);
        announce();
    });
    Main.overview.hide();
}

function enableHelper() {
    global.context.unsafe_mode = true;
    Main.messageTray.bannerBlocked = true;
    global.tarnwickTest = {Clutter, GLib, Gio, Main, MessageTray, PopupMenu, SystemActions};
    global.tarnwickTestPointer = Clutter.get_default_backend().get_default_seat()
        .create_virtual_device(Clutter.InputDeviceType.POINTER_DEVICE);
    if (!Main.layoutManager._startingUp) {
        started();
        return;
    }
    startedId = Main.layoutManager.connect('startup-complete', () => {
        Main.layoutManager.disconnect(startedId);
        startedId = 0;
        started();
    });
}

function disableHelper() {
    if (startedId)
        Main.layoutManager.disconnect(startedId);
    if (paintedId)
        global.stage.disconnect(paintedId);
    if (pendingId)
        GLib.source_remove(pendingId);
    if (nameId)
        Gio.bus_unown_name(nameId);
    if (sourceAddedId)
        Main.messageTray.disconnect(sourceAddedId);
    startedId = paintedId = pendingId = nameId = sourceAddedId = 0;
    PopupMenu.PopupMenuBase.prototype.addMenuItem = addMenuItem;
    delete global.tarnwickTestPointer;
    delete global.tarnwickTestKeyboard;
    delete global.tarnwickTest;
}
)js";

constexpr const char* kHelperTail43 =
    R"js(
function init() {
}

function enable() {
    enableHelper();
}

function disable() {
    disableHelper();
}
)js";

constexpr const char* kHelperTail45 =
    R"js(
export default class TarnwickTestHelper extends Extension {
    enable() {
        enableHelper();
    }

    disable() {
        disableHelper();
    }
}
)js";

std::string helperScript(int shellMajor) {
  const bool modules = shellMajor >= 45;
  return std::string(modules ? kHelperHead45 : kHelperHead43) + kHelperBody +
         (modules ? kHelperTail45 : kHelperTail43);
}

// Variables through which a program would reach the machine's service manager, or find the
// machine's own session; nothing of the test session may see them.
const std::vector<std::string> kForeignVars = {
    "NOTIFY_SOCKET",       "WATCHDOG_PID",    "WATCHDOG_USEC",   "LISTEN_PID",
    "LISTEN_FDS",          "LISTEN_FDNAMES",  "JOURNAL_STREAM",  "SYSTEMD_EXEC_PID",
    "SESSION_MANAGER",     "DISPLAY",         "WAYLAND_DISPLAY", "XDG_SESSION_TYPE",
    "XDG_CURRENT_DESKTOP", "XDG_SESSION_ID",  "XDG_SEAT",        "XDG_VTNR",
    "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "LANGUAGE",        "LC_ALL"};

// The last lines of a log that `keep` keeps, up to about maxBytes of them.
std::string linesOf(const fs::path& path, const std::function<bool(std::string_view)>& keep,
                    std::size_t maxBytes) {
  std::istringstream in(readFile(path));
  std::vector<std::string> kept;
  for (std::string line; std::getline(in, line);) {
    if (keep(line)) kept.push_back(std::move(line));
  }
  std::string text;
  for (auto it = kept.rbegin(); it != kept.rend() && text.size() < maxBytes; ++it)
    text.insert(0, *it + "\n");
  return text.empty() ? "(nothing)" : text;
}

// Gives the last 6000 bytes at most. A missing log and an empty one both read as "(nothing)".
std::string readTail(const fs::path& path, std::size_t maxBytes = 6000) {
  std::string text = readFile(path);
  if (text.size() > maxBytes) text = "..." + text.substr(text.size() - maxBytes);
  return text.empty() ? "(nothing)" : text;
}

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  // Tested after close(), because a full disk may show only when the buffer is flushed.
  if (!out) throw std::runtime_error("GnomeDesktop: cannot write " + path.string());
}

// The folder of the X servers' sockets, which a booted system makes at start (systemd-tmpfiles)
// and a /tmp of its own lacks: mutter 48 will not start Xwayland without it, nor make it.
void makeX11SocketFolder() {
  const char* folder = "/tmp/.X11-unix";
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return;
  if (::mkdir(folder, 01777) != 0 && errno != EEXIST) {
    throw std::runtime_error(std::string("GnomeDesktop: cannot make ") + folder + ": " +
                             std::strerror(errno));
  }
  // Whatever the umask took away.
  (void)::chmod(folder, 01777);
}

// For sd-bus results, which carry a failure as a negative errno: -2 is reported with the text for
// errno 2.
void check(int r, const std::string& what) {
  if (r < 0) throw std::runtime_error("GnomeDesktop: " + what + ": " + std::strerror(-r));
}

// Prefers the D-Bus error the other side sent. Its name is null when none was filled in, and then
// the negative errno has to do.
std::string describe(int r, const sd_bus_error& error) {
  if (error.name != nullptr)
    return std::string(error.name) + ": " + (error.message != nullptr ? error.message : "");
  return std::strerror(-r);
}

// A text as a JavaScript string literal (a JSON one is).
std::string jsString(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// [x, y, width, height] in whole pixels.
std::optional<Rect> rectOf(const nlohmann::json& value) {
  // The scripts round before they answer, so [10, 4, 24, 24] is taken, while null, a fraction such
  // as 10.5 or a list of another length gives no rectangle.
  if (!value.is_array() || value.size() != 4 ||
      !std::all_of(value.begin(), value.end(), [](const auto& n) { return n.is_number_integer(); }))
    return std::nullopt;
  return Rect{value[0].get<int>(), value[1].get<int>(), value[2].get<int>(), value[3].get<int>()};
}

// Empty parts in the middle are kept, but a separator at the very end adds none: "a,b," gives a
// and b.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// The panel button the AppIndicator extension made for the item, as a JavaScript expression.
std::string buttonOf(const std::string& busName) {
  return "Object.values(global.tarnwickTest.Main.panel.statusArea).find(b => b?._indicator && "
         "(b._indicator.uniqueId === " +
         jsString(busName) + " || b._indicator.busName === " + jsString(busName) + "))";
}

std::string statusText(std::optional<int> status) {
  if (!status) return "still running";
  // Statuses above 128 are read in the shell's manner, so 137 is signal 9.
  if (*status > 128) return "killed by signal " + std::to_string(*status - 128);
  return "exit status " + std::to_string(*status);
}

}  // namespace

struct GnomeDesktop::Impl {
  fs::path base;
  std::string dataHome;
  std::string configHome;
  std::string runtime;
  Subprocess::Env sessionEnv;
  Subprocess::Env programEnv;
  std::optional<Subprocess> dconf;  // the settings' writer, which the private bus does not start
  std::optional<Subprocess> upower;
  std::optional<Subprocess> displayManager;  // GDM's stand-in
  std::optional<Subprocess> serviceManager;  // the stand-in for systemd's, for the sleep units
  std::optional<Subprocess> session;
  std::optional<Subprocess> notifications;  // the shell's notification service
  std::optional<Subprocess> screenSaver;    // and its screen shield's
  std::optional<Subprocess> powerManager;   // gsd-power
  // What goes by between the tray and the items, for a failure message: one monitor of the
  // calls and signals on the items' and the watcher's objects (headers only: the icons' pixels
  // would drown the rest), one of who owns the watcher's name.
  std::optional<Subprocess> trayCalls;
  std::optional<Subprocess> watcherOwners;
  sd::Bus bus;
  sd::Slot paintedMatch;
  sd::Slot shieldMatch;
  sd::Slot displaysMatch;
  std::uint64_t paints = 0;
  pid_t shellPid = 0;
  pid_t sessionPid = 0;
  std::set<int> displays;  // the X displays the shell's Xwayland took
  Installed shell;
  Tray tray = Tray::appIndicator;

  // Runs dbus-monitor on the session bus with `arguments`, its output appended to `log`.
  void monitor(std::optional<Subprocess>& into, const std::string& address, const char* log,
               std::vector<std::string> arguments) {
    std::vector<std::string> command{"sh",
                                     "-c",
                                     "out=$1; shift; exec dbus-monitor \"$@\" >>\"$out\"",
                                     "dbus-monitor",
                                     (base / log).string(),
                                     "--address",
                                     address};
    command.insert(command.end(), arguments.begin(), arguments.end());
    into.emplace(std::move(command), Subprocess::Env{},
                 SubprocessOptions{(base / "session.log").string(), kForeignVars});
    into->closeStdin();
  }

  void monitorTray(const std::string& address) {
    monitor(trayCalls, address, "tray-calls.log",
            {"--profile", "path='/StatusNotifierItem'", "path='/MenuBar'",
             "path='/StatusNotifierWatcher'", "type='error'"});
    monitor(watcherOwners, address, "watcher-owners.log",
            {"type='signal',member='NameOwnerChanged',arg0='" + std::string(kWatcher) + "'"});
  }

  [[nodiscard]] std::string logs() const {
    return "--- gnome-session and gnome-shell (" + (base / "session.log").string() + "):\n" +
           readTail(base / "session.log");
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("GnomeDesktop: " + what + "\n" + logs());
  }

  void writeFiles() {
    writeFile(base / "config/gnome-session/sessions" / (std::string(kSession) + ".session"),
              kSessionFile);
    writeFile(base / "data/applications/tarnwick-test-shell.desktop", kShellEntry);
    writeFile(base / "share/gnome-shell/modes" / (std::string(kSession) + ".json"),
              shellMode(tray));
    const fs::path helper = base / "share/gnome-shell/extensions" / kHelper;
    writeFile(helper / "metadata.json", helperMetadata(shell.shellMajor));
    writeFile(helper / "extension.js", helperScript(shell.shellMajor));
    for (const char* folder : {"home", "cache", "autostart", "runtime"})
      fs::create_directories(base / folder);
    fs::permissions(base / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  }

  // A frame painted, or a change that may come without one.
  static int onPainted(sd_bus_message*, void* userdata, sd_bus_error*) {
    ++static_cast<Impl*>(userdata)->paints;
    return 0;
  }

  void match(sd::Slot& into, const char* path, const char* interface, const char* member) {
    sd_bus_slot* slot = nullptr;
    // Synchronous, so that nothing that happens after this returns goes unseen.
    check(sd_bus_match_signal(bus.get(), &slot, nullptr, path, interface, member, &Impl::onPainted,
                              this),
          std::string("match ") + member);
    into.reset(slot);
  }

  void connect(const std::string& address) {
    bus = connectBus(address, kCallTimeout);
    match(paintedMatch, "/org/tarnwick/GnomeTestHelper", kHelperName, "Painted");
    // The screen shield and the displays change state without a frame to tell it when they go
    // dark.
    match(shieldMatch, "/org/gnome/ScreenSaver", kScreenSaver, "ActiveChanged");
    match(displaysMatch, "/org/gnome/Mutter/DisplayConfig", "org.freedesktop.DBus.Properties",
          "PropertiesChanged");
  }

  // Runs a short program of the session to its end; fails with its error output if it does not
  // end well within seconds.
  void run(const std::vector<std::string>& argv) {
    Subprocess command(argv, sessionEnv, SubprocessOptions{{}, kForeignVars});
    command.closeStdin();
    const auto status = command.waitExit(kCallTimeout);
    if (status != 0) fail(argv.front() + ": " + statusText(status) + ": " + command.stderrText());
  }

  // The settings every program of the session reads (see kIdleDelay), in its dconf: written
  // through dconf-service, started here since the private bus starts nothing.
  void writeSettings(Clock::time_point end) {
    dconf.emplace(std::vector<std::string>{kDconfService}, sessionEnv,
                  SubprocessOptions{(base / "session.log").string(), kForeignVars});
    dconf->closeStdin();
    if (!waitForName("ca.desrt.dconf", end)) fail("dconf-service did not start");
    const auto seconds = [](std::chrono::seconds delay) { return std::to_string(delay.count()); };
    for (const auto& [schema, key, value] : std::vector<std::array<std::string, 3>>{
             {"org.gnome.shell", "enabled-extensions", std::string("['") + kHelper + "']"},
             {"org.gnome.desktop.session", "idle-delay", seconds(kIdleDelay)},
             {"org.gnome.desktop.screensaver", "lock-enabled", "false"},
             {"org.gnome.settings-daemon.plugins.power", "sleep-inactive-ac-type", "suspend"},
             {"org.gnome.settings-daemon.plugins.power", "sleep-inactive-ac-timeout",
              seconds(kSuspendDelay)}}) {
      run({"gsettings", "set", schema, key, value});
    }
  }

  // One of the shell's services that the bus would start when first called (the private bus
  // starts nothing), started as the bus would, in the session's environment, from the service
  // file of `service`; returns once `name` has an owner.
  void startService(std::optional<Subprocess>& into, const std::string& service,
                    const std::string& name, Clock::time_point end) {
    const std::string file = "/usr/share/dbus-1/services/" + service + ".service";
    const std::string entry = readFile(file);
    const auto exec = entry.find("\nExec=");
    if (exec == std::string::npos) fail("no Exec in " + file);
    std::vector<std::string> daemon{"sh", "-c", "exec \"$@\" >&2", service};
    for (const std::string& word :
         split(entry.substr(exec + 6, entry.find('\n', exec + 1) - exec - 6), ' ')) {
      if (!word.empty()) daemon.push_back(word);
    }
    into.emplace(std::move(daemon), programEnv,
                 SubprocessOptions{(base / "session.log").string(), kForeignVars});
    into->closeStdin();
    if (!waitForName(name, end)) {
      fail(name + " did not come within " + std::to_string(kStartDeadline.count()) + " s");
    }
  }

  // True once `name` has an owner; false at the deadline, or when the session manager has ended.
  bool waitForName(const std::string& name, Clock::time_point end) {
    try {
      return tarnwick::testing::waitForName(bus.get(), name, end,
                                            session ? session->exitFd() : -1) == Woke::done;
    } catch (const std::runtime_error& e) {
      fail(std::string("waiting for ") + name + ": " + e.what());
    }
  }

  // Asks the bus daemon, which knows the process behind a connection; the owner itself is not
  // involved.
  std::uint32_t pidOf(const std::string& name) {
    sd::BusError error;
    sd_bus_message* raw = nullptr;
    const int r = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetConnectionUnixProcessID", &error,
                                     &raw, "s", name.c_str());
    const sd::Message reply(raw);
    if (r < 0) fail("GetConnectionUnixProcessID " + name + ": " + describe(r, error));
    std::uint32_t pid = 0;
    check(sd_bus_message_read(raw, "u", &pid), "read GetConnectionUnixProcessID");
    return pid;
  }

  // Two failures are told apart: the call itself may fail, for instance on a timeout, or the shell
  // answers that the script threw, with the error's text as the result. A good result is JSON
  // text, which evalJson() parses.
  std::string eval(const std::string& script) {
    sd::BusError error;
    sd_bus_message* raw = nullptr;
    const int r = sd_bus_call_method(bus.get(), kShell, "/org/gnome/Shell", kShell, "Eval", &error,
                                     &raw, "s", script.c_str());
    const sd::Message reply(raw);
    if (r < 0) throw std::runtime_error("GnomeDesktop: Eval: " + describe(r, error));
    int success = 0;
    const char* result = nullptr;
    check(sd_bus_message_read(raw, "bs", &success, &result), "read Eval");
    if (success == 0) {
      throw std::runtime_error("GnomeDesktop: the shell could not evaluate " + script + ": " +
                               result);
    }
    // Copied into the returned string before `reply` is released, as the pointer leads into the
    // message.
    return result;
  }

  // The X displays whose lock file names the shell (mutter writes its own pid there).
  void noteDisplays() {
    // With the error code, a folder that cannot be opened gives an empty walk and no exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/tmp", ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(".X") || !name.ends_with("-lock")) continue;
      // Cuts the two characters in front and the five of "-lock" behind: ".X12-lock" has nine,
      // which leaves two, "12".
      const std::string number = name.substr(2, name.size() - 2 - 5);
      std::string content = readFile(entry.path());
      content.erase(0, content.find_first_not_of(" \t\n"));
      // A lock without a number in its name or text makes stoi throw and is passed over.
      try {
        if (std::stoi(content) == shellPid) displays.insert(std::stoi(number));
      } catch (const std::exception&) {
      }
    }
  }

  // A shell that did not end by itself leaves its X display's lock file and socket behind.
  void removeDisplays() {
    // Only the displays noted at start are looked at, and their locks are read afresh, since a
    // display number may have changed hands in the meantime.
    for (const int display : displays) {
      const fs::path lock = "/tmp/.X" + std::to_string(display) + "-lock";
      std::string content = readFile(lock);
      content.erase(0, content.find_first_not_of(" \t\n"));
      // An empty text also stands for a lock that is already gone; the socket may still be there,
      // so the removal goes on.
      bool ours = content.empty();
      try {
        ours = ours || std::stoi(content) == shellPid;
      } catch (const std::exception&) {
      }
      // A lock of another pid is another server's, which took the number since.
      if (!ours) continue;
      std::error_code ignored;
      fs::remove(lock, ignored);
      fs::remove("/tmp/.X11-unix/X" + std::to_string(display), ignored);
    }
  }

  // gnome-session's socket for the clients of X11 session management, which it does not always
  // remove when it ends.
  void removeIceSocket() const {
    // The socket carries gnome-session's pid, which is the pid of the process started here because
    // the shell wrapper execs it. Zero means no session was started.
    if (sessionPid <= 0) return;
    std::error_code ignored;
    const fs::path socket = "/tmp/.ICE-unix/" + std::to_string(sessionPid);
    if (fs::is_socket(socket, ignored)) fs::remove(socket, ignored);
  }

  // Processes of the session that left its process group (services it spawned as daemons):
  // known by the runtime folder in their environment.
  [[nodiscard]] std::vector<pid_t> strays() const {
    // The whole variable has to match, so another desktop whose folder merely begins with the same
    // path is not taken for this one. The shell itself is found this way too while it still runs.
    const std::string marker = "XDG_RUNTIME_DIR=" + runtime;
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      // Only the folders named by digits alone are processes.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      // The test process must never be on the list, as stop() sends signals to it.
      if (pid == ::getpid()) continue;
      // The variables are separated by NUL bytes. A process that has ended or may not be read
      // gives an empty text and so no match.
      const std::string environ = readFile(entry.path() / "environ");
      for (const std::string& variable : split(environ, '\0')) {
        if (variable == marker) {
          found.push_back(pid);
          break;
        }
      }
    }
    return found;
  }

  Impl() = default;
  // Also when the constructor fails halfway.
  ~Impl() {
    // Nothing may leave a destructor, least of all while the constructor's own exception is on its
    // way.
    try {
      stop();
    } catch (...) {
    }
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void stop() {
    if (session && !session->exitStatus()) {
      // A logout ends the session manager, then the shell, then its Xwayland, each cleaning up
      // after itself (the shell its X displays).
      sd::BusError error;
      if (bus && sd_bus_call_method(bus.get(), kSessionManager, "/org/gnome/SessionManager",
                                    kSessionManager, "Logout", &error, nullptr, "u",
                                    std::uint32_t{1}) >= 0) {
        (void)session->waitExit(kLogoutDeadline);
      }
      session->terminate(5s);
    }
    if (powerManager) powerManager->terminate(5s);
    if (notifications) notifications->terminate(5s);
    if (screenSaver) screenSaver->terminate(5s);
    // The shell and the programs it started outlive the session manager by a moment (a third of
    // a second here); they are the test process's children by then, as it is a subreaper.
    std::vector<pid_t> left = endAll(strays(), 0, kLogoutDeadline);
    const bool shellLeft = std::find(left.begin(), left.end(), shellPid) != left.end();
    left = endAll(left, SIGTERM, 5s);
    endAll(left, SIGKILL, 5s);
    if (shellLeft) removeDisplays();
    removeIceSocket();
    if (dconf) dconf->terminate(5s);
    if (upower) upower->terminate(5s);
    if (displayManager) displayManager->terminate(5s);
    if (serviceManager) serviceManager->terminate(5s);
  }

  // Sends `sig` (0: none) to each of `pids` and waits until they have ended or the deadline has
  // passed; reaps those that ended and returns the others.
  static std::vector<pid_t> endAll(const std::vector<pid_t>& pids, int sig,
                                   std::chrono::milliseconds deadline) {
    // A pidfd stays with its process, so neither the signal nor the wait can hit a new process
    // that got the same number. It becomes readable when the process ends, which is what the poll
    // below waits for.
    std::vector<std::pair<pid_t, detail::UniqueFd>> watched;
    for (const pid_t pid : pids) {
      detail::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      if (!fd) continue;  // gone already
      if (sig != 0) (void)::syscall(SYS_pidfd_send_signal, fd.get(), sig, nullptr, 0);
      watched.emplace_back(pid, std::move(fd));
    }
    // One deadline for the whole list, not one for each process.
    const auto end = Clock::now() + deadline;
    std::vector<pid_t> running;
    for (auto& [pid, fd] : watched) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
      pollfd exited{fd.get(), POLLIN, 0};
      int r = 0;
      do {
        // Never below 0, which poll() would take as no limit. Once the time is up, each remaining
        // process still gets one look without waiting.
        r = ::poll(&exited, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      } while (r < 0 && errno == EINTR);
      if (r <= 0) {
        running.push_back(pid);
        continue;
      }
      int status = 0;
      // Does not block, as the process has ended by now. For one that is not a child of the test,
      // waitpid() fails with ECHILD and the loop ends as well.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    return running;
  }
};

std::optional<std::string> GnomeDesktop::unavailableReason() {
  return unavailableReason(Tray::appIndicator);
}

std::optional<std::string> GnomeDesktop::unavailableReason(Tray tray) {
  if (!fs::exists(kSessionBinary)) {
    return std::string(kSessionBinary) +
           " is not installed (Debian: gnome-session-bin, gnome-shell, "
           "gnome-shell-extension-appindicator)";
  }
  for (const char* program : {"gnome-session", "gnome-shell", "Xwayland", "sh"}) {
    if (!findExecutable(program)) {
      return std::string(program) +
             " is not installed (Debian: gnome-session-bin, gnome-shell, "
             "gnome-shell-extension-appindicator)";
    }
  }
  if (tray == Tray::appIndicator &&
      !fs::exists(fs::path("/usr/share/gnome-shell/extensions") / kAppIndicator))
    return "the AppIndicator extension is not installed (Debian: "
           "gnome-shell-extension-appindicator)";
  for (const char* program : {kPowerManager, kUpowerDaemon, kDconfService}) {
    if (!fs::exists(program)) {
      return std::string(program) +
             " is not installed (Debian: gnome-settings-daemon, upower, dconf-service)";
    }
  }
  if (!findExecutable("gsettings")) return "gsettings is not installed (Debian: libglib2.0-bin)";
  return std::nullopt;
}

GnomeDesktop::GnomeDesktop(PrivateBuses& buses, const std::string& directory, Tray tray)
    : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.base = directory;
  d.tray = tray;
  d.shell = installed();
  makeX11SocketFolder();
  d.dataHome = (d.base / "data").string();
  d.configHome = (d.base / "config").string();
  d.runtime = (d.base / "runtime").string();
  d.writeFiles();
  d.sessionEnv = {{"DBUS_SESSION_BUS_ADDRESS", buses.sessionBusAddress()},
                  {"DBUS_SYSTEM_BUS_ADDRESS", buses.systemBusAddress()},
                  {"HOME", (d.base / "home").string()},
                  {"XDG_CONFIG_HOME", d.configHome},
                  {"XDG_CACHE_HOME", (d.base / "cache").string()},
                  {"XDG_DATA_HOME", d.dataHome},
                  {"XDG_RUNTIME_DIR", d.runtime},
                  {"XDG_DATA_DIRS", (d.base / "share").string() + ":/usr/local/share:/usr/share"},
                  {"GSETTINGS_BACKEND", "dconf"},
                  {"NO_AT_BRIDGE", "1"},
                  {"G_MESSAGES_DEBUG", kAppIndicatorLog},
                  {"LANG", "C.UTF-8"}};
  d.connect(buses.sessionBusAddress());
  if (tray == Tray::appIndicator) d.monitorTray(buses.sessionBusAddress());
  const auto end = Clock::now() + kStartDeadline;
  d.writeSettings(end);

  // gsd-power turns itself off without UPower.
  d.upower.emplace(upowerCommand(), Subprocess::Env{},
                   SubprocessOptions{(d.base / "session.log").string(), kForeignVars});
  d.upower->closeStdin();
  {
    const sd::Bus system = connectBus(buses.systemBusAddress(), kCallTimeout);
    if (tarnwick::testing::waitForName(system.get(), kUpowerName, end, d.upower->exitFd()) !=
        Woke::done) {
      d.fail("UPower did not start");
    }
  }

  // The shell looks for GDM once, as it starts, and asks logind whether the machine can suspend,
  // which logind answers after asking the service manager about the sleep units: the system
  // menu offers Suspend where it can.
  const auto standIn = [&](std::optional<Subprocess>& into, const char* program,
                           const std::string& what) {
    into.emplace(std::vector<std::string>{program}, Subprocess::Env{},
                 SubprocessOptions{(d.base / "session.log").string(), kForeignVars});
    into->closeStdin();
    if (std::string line; !into->waitForStdoutLine(line, kCallTimeout) || line != "ready")
      d.fail(what + " did not start");
  };
  standIn(d.displayManager, GDM_STAND_IN, "GDM's stand-in");
  standIn(d.serviceManager, SLEEP_UNITS_STAND_IN, "the service manager's stand-in");

  // `exec` keeps gnome-session's pid; its output and that of all it starts go to the log, not to
  // a pipe nobody reads.
  std::vector<std::string> command{"sh", "-c", "exec \"$@\" >&2", "gnome-session"};
  if (d.shell.builtinSessions) {
    command.insert(command.end(), {"gnome-session", "--builtin"});
  } else {
    command.insert(command.end(), {kSessionBinary, "--systemd-service"});
  }
  command.insert(command.end(), {std::string("--session=") + kSession,
                                 "--autostart=" + (d.base / "autostart").string(),
                                 "--disable-acceleration-check"});
  d.session.emplace(std::move(command), d.sessionEnv,
                    SubprocessOptions{(d.base / "session.log").string(), kForeignVars});
  d.session->closeStdin();
  d.sessionPid = d.session->pid();

  std::vector<const char*> names{kSessionManager, kHelperName};
  if (tray == Tray::appIndicator) names.push_back(kWatcher);
  for (const char* name : names) {
    if (!d.waitForName(name, end)) {
      d.fail(std::string(name) + " did not come within " + std::to_string(kStartDeadline.count()) +
             " s (gnome-session: " + statusText(d.session->waitExit(0ms)) + ")");
    }
  }
  d.shellPid = static_cast<pid_t>(d.pidOf(kShell));
  d.noteDisplays();

  d.programEnv = d.sessionEnv;
  for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const auto value = evalJson("global.tarnwickTest.GLib.getenv(" + jsString(variable) + ")");
    if (!value.is_string()) d.fail(std::string("the shell has no ") + variable);
    d.programEnv.emplace_back(variable, value.get<std::string>());
  }
  d.programEnv.emplace_back("XDG_CURRENT_DESKTOP", "GNOME");
  d.programEnv.emplace_back("XDG_SESSION_TYPE", "wayland");

  // The shell's notification service (org.freedesktop.Notifications, shown in its message tray)
  // and the screen shield's (org.gnome.ScreenSaver, for gsd-power) are programs of their own.
  d.startService(d.notifications, kNotificationService, kNotifications,
                 Clock::now() + kStartDeadline);
  d.startService(d.screenSaver, kScreenSaver, kScreenSaver, Clock::now() + kStartDeadline);

  // gsd-power, once the shell it works with is there (its screen shield, its idle monitor and
  // its displays).
  d.powerManager.emplace(
      std::vector<std::string>{"sh", "-c", "exec \"$@\" >&2", "gsd-power", kPowerManager},
      d.programEnv, SubprocessOptions{(d.base / "session.log").string(), kForeignVars});
  d.powerManager->closeStdin();
  if (tarnwick::testing::waitForName(d.bus.get(), kPowerManagerName, Clock::now() + kStartDeadline,
                                     d.powerManager->exitFd()) != Woke::done) {
    d.fail(std::string("gsd-power did not start (") + statusText(d.powerManager->waitExit(0ms)) +
           ")");
  }
}

// Defined here, where Impl is a complete type, as the unique_ptr needs to delete it.
GnomeDesktop::~GnomeDesktop() = default;

const Subprocess::Env& GnomeDesktop::environment() const { return impl_->programEnv; }
const std::string& GnomeDesktop::dataHome() const { return impl_->dataHome; }
const std::string& GnomeDesktop::configHome() const { return impl_->configHome; }
std::string GnomeDesktop::logs() const { return impl_->logs(); }
pid_t GnomeDesktop::shellPid() const { return impl_->shellPid; }
pid_t GnomeDesktop::powerManagerPid() const { return impl_->powerManager->pid(); }

bool GnomeDesktop::screenSaverActive() {
  sd::BusError error;
  sd_bus_message* raw = nullptr;
  const int r = sd_bus_call_method(impl_->bus.get(), kScreenSaver, "/org/gnome/ScreenSaver",
                                   kScreenSaver, "GetActive", &error, &raw, "");
  const sd::Message reply(raw);
  if (r < 0) throw std::runtime_error("GnomeDesktop: GetActive: " + describe(r, error));
  int active = 0;
  check(sd_bus_message_read(raw, "b", &active), "read GetActive");
  return active != 0;
}

int GnomeDesktop::displayPowerSaveMode() {
  sd::BusError error;
  std::int32_t mode = 0;
  const int r = sd_bus_get_property_trivial(impl_->bus.get(), kDisplayConfig,
                                            "/org/gnome/Mutter/DisplayConfig", kDisplayConfig,
                                            "PowerSaveMode", &error, 'i', &mode);
  if (r < 0) throw std::runtime_error("GnomeDesktop: PowerSaveMode: " + describe(r, error));
  return mode;
}

void GnomeDesktop::nudgePointer() {
  // Two motions, so that one of them moves it wherever it was; the middle of the screen shows
  // nothing to point at.
  eval(
      "(() => { const { GLib } = global.tarnwickTest; const p = global.tarnwickTestPointer;"
      " p.notify_absolute_motion(GLib.get_monotonic_time(), 640, 400);"
      " p.notify_absolute_motion(GLib.get_monotonic_time(), 641, 400); })()");
}

bool GnomeDesktop::suspendFromSystemMenu() {
  return evalJson(
             "(() => { const actions = global.tarnwickTest.SystemActions.getDefault();"
             " if (!actions.canSuspend) return false; actions.activateSuspend(); return true; "
             "})()") == true;
}

std::string GnomeDesktop::eval(const std::string& script) { return impl_->eval(script); }

nlohmann::json GnomeDesktop::evalJson(const std::string& script) {
  // Eval answers "" for undefined.
  const std::string text = eval(script);
  // Undefined and null thus look the same to the caller, both as JSON null.
  if (text.empty()) return nullptr;
  // Parsed with exceptions off, so that the error below can show the text that was not JSON.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded())
    throw std::runtime_error("GnomeDesktop: the shell answered no JSON: " + text);
  return value;
}

// Empty means not there yet: no button for the name, one that is not on the stage, or one still
// without an image. Tests therefore call it inside waitFor() until it gives an area.
std::optional<Rect> GnomeDesktop::trayIcon(const std::string& busName) {
  const auto found = evalJson(
      "(() => { const b = " + buttonOf(busName) +
      "; if (!b || !b.visible || !b.mapped || !b.icon?.mapped || !b.icon.gicon) return null;"
      " const [x, y] = b.get_transformed_position(); const [w, h] = b.get_transformed_size();"
      " return [x, y, w, h].map(Math.round); })()");
  const auto area = rectOf(found);
  // A button that has not been laid out yet can have no size, and there is no point in it to
  // click.
  if (!area || area->width <= 0 || area->height <= 0) return std::nullopt;
  return area;
}

std::optional<std::vector<GnomeDesktop::MenuEntry>> GnomeDesktop::openMenu(
    const std::string& busName) {
  // Only a menu that has finished opening (and whose submenus have finished unfolding) counts:
  // until then its entries are not where they will be.
  const auto found = evalJson(
      "(() => { const PopupMenu = global.tarnwickTest.PopupMenu; const b = " + buttonOf(busName) +
      "; if (!b || !b.menu.isOpen) return null;"
      " const moving = a => ['opacity', 'height', 'translation-x', 'translation-y']"
      "   .some(p => a.get_transition(p));"
      " if (moving(b.menu.actor)) return null;"
      " const entries = []; let settled = true;"
      " const walk = menu => { for (const item of menu._getMenuItems()) {"
      "   if (item instanceof PopupMenu.PopupMenuSection) { walk(item); continue; }"
      "   if (!item.visible || !item.mapped) continue;"
      "   const [x, y] = item.get_transformed_position();"
      "   const [w, h] = item.get_transformed_size();"
      "   if (![x, y, w, h].every(Number.isFinite)) { settled = false; continue; }"
      "   entries.push({"
      "     kind: item instanceof PopupMenu.PopupSeparatorMenuItem ? 'separator'"
      "       : item instanceof PopupMenu.PopupSubMenuMenuItem ? 'submenu' : 'item',"
      "     label: item.label?.text ?? '', sensitive: item.sensitive,"
      "     checked: item._ornament !== undefined && item._ornament !== PopupMenu.Ornament.NONE,"
      "     area: [x, y, w, h].map(Math.round) });"
      "   if (item.menu?.isOpen) { if (moving(item.menu.actor)) settled = false; walk(item.menu); }"
      " } };"
      " walk(b.menu); return settled ? entries : null; })()");
  if (!found.is_array()) return std::nullopt;
  std::vector<MenuEntry> entries;
  for (const auto& item : found) {
    MenuEntry entry;
    const std::string kind = item.at("kind").get<std::string>();
    entry.kind = kind == "separator" ? MenuEntry::Kind::separator
                 : kind == "submenu" ? MenuEntry::Kind::submenu
                                     : MenuEntry::Kind::item;
    entry.label = item.at("label").get<std::string>();
    entry.sensitive = item.at("sensitive").get<bool>();
    entry.checked = item.at("checked").get<bool>();
    const auto area = rectOf(item.at("area"));
    if (!area) return std::nullopt;
    entry.area = *area;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<std::string> GnomeDesktop::trayIconImage(const std::string& busName) {
  // The extension wraps what it loads in an emblemed icon, for the overlay.
  const auto found =
      evalJson("(() => { const { Gio } = global.tarnwickTest; const b = " + buttonOf(busName) +
               "; if (!b || !b.icon) return null; const i = b.icon;"
               " let g = i.gicon; if (g instanceof Gio.EmblemedIcon) g = g.get_icon();"
               " if (g instanceof Gio.FileIcon) return 'file:' + g.get_file().get_path();"
               " if (g instanceof Gio.ThemedIcon) return 'name:' + g.get_names().join(',');"
               " if (g) return 'icon:' + g.to_string();"
               " if (i.content && !i.fallbackIconName) return 'pixmap';"
               " return 'placeholder'; })()");
  if (!found.is_string()) return std::nullopt;
  return found.get<std::string>();
}

std::vector<GnomeDesktop::Notification> GnomeDesktop::notifications() {
  // GNOME 43 keeps a notification's text as bannerBodyText, 48 as body.
  const auto found = evalJson(
      "global.tarnwickTest.Main.messageTray.getSources().flatMap(s => s.notifications.map(n =>"
      " ({ source: s.title ?? '', title: n.title ?? '', body: n.body ?? n.bannerBodyText ?? ''"
      " })))");
  std::vector<Notification> list;
  if (!found.is_array()) return list;
  for (const auto& item : found) {
    list.push_back({item.at("source").get<std::string>(), item.at("title").get<std::string>(),
                    item.at("body").get<std::string>()});
  }
  return list;
}

std::string GnomeDesktop::trayReport() {
  std::string text = "--- the tray's watcher lists: ";
  char** items = nullptr;
  sd::BusError error;
  if (const int r =
          sd_bus_get_property_strv(impl_->bus.get(), kWatcher, "/StatusNotifierWatcher", kWatcher,
                                   "RegisteredStatusNotifierItems", &error, &items);
      r < 0) {
    text += "(no answer: " + describe(r, error) + ")";
  } else {
    for (char** item = items; *item != nullptr; ++item) {
      text += std::string(*item) + " ";
      std::free(*item);
    }
    std::free(static_cast<void*>(items));
  }
  text += "\n--- the extension and its icons in the top bar: ";
  try {
    text += eval(
        "(() => { const Main = global.tarnwickTest.Main;"
        " const extension = Main.extensionManager.lookup(" +
        jsString(kAppIndicator) +
        ");"
        " const icons = Object.entries(Main.panel.statusArea)"
        "   .filter(([key]) => key.startsWith('appindicator'))"
        "   .map(([key, b]) => { try { const i = b?._indicator; return { key, id: i?.uniqueId,"
        "     busName: i?.busName, ready: i?.isReady, owner: i?.hasNameOwner, status: i?.status,"
        "     menuPath: i?.menuPath, visible: b?.visible, mapped: b?.mapped,"
        "     gicon: !!b?.icon?.gicon, items: b?.menu?.numMenuItems }; }"
        "     catch (e) { return { key, error: String(e) }; } });"
        " return { state: extension?.state, icons }; })()");
  } catch (const std::exception& e) {
    text += std::string("(") + e.what() + ")";
  }
  text += "\n--- who owned the watcher's name:\n" +
          readTail(impl_->base / "watcher-owners.log", 3000) +
          "\n--- the calls and signals on the tray's objects, and the errors but the bus's own:\n" +
          linesOf(
              impl_->base / "tray-calls.log",
              [](std::string_view line) {
                return !(line.starts_with("err\t") &&
                         contains(std::string(line), "\torg.freedesktop.DBus\t"));
              },
              12000) +
          "--- the extension's own words:\n" +
          linesOf(
              impl_->base / "session.log",
              [](std::string_view line) { return contains(std::string(line), kAppIndicatorLog); },
              6000);
  return text;
}

bool GnomeDesktop::menuRead(const std::string& busName) {
  return evalJson("(() => { const b = " + buttonOf(busName) +
                  "; return !!b && b.menu.numMenuItems > 0; })()") == true;
}

// Stays true while a closing menu is still fading, when isOpen is already false but the actor is
// visible. Its opposite is thus the moment the menu is really gone.
bool GnomeDesktop::menuShown(const std::string& busName) {
  return evalJson("(() => { const b = " + buttonOf(busName) +
                  "; return !!b && (b.menu.isOpen || b.menu.actor.visible); })()") == true;
}

bool GnomeDesktop::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  for (;;) {
    const std::uint64_t seen = impl_->paints;
    if (pred()) return true;
    if (serveBusUntil(
            impl_->bus.get(), [&] { return impl_->paints != seen; }, end) != Woke::done)
      return pred();
  }
}

void GnomeDesktop::click(int x, int y) {
  eval(
      "(() => { const { Clutter, GLib } = global.tarnwickTest; const p = "
      "global.tarnwickTestPointer;"
      " p.notify_absolute_motion(GLib.get_monotonic_time(), " +
      std::to_string(x) + ", " + std::to_string(y) +
      ");"
      " p.notify_button(GLib.get_monotonic_time(), Clutter.BUTTON_PRIMARY,"
      "   Clutter.ButtonState.PRESSED);"
      " p.notify_button(GLib.get_monotonic_time(), Clutter.BUTTON_PRIMARY,"
      "   Clutter.ButtonState.RELEASED); })()");
}

void GnomeDesktop::doubleClick(int x, int y) {
  eval(
      "(() => { const { Clutter, GLib } = global.tarnwickTest; const p = "
      "global.tarnwickTestPointer;"
      " p.notify_absolute_motion(GLib.get_monotonic_time(), " +
      std::to_string(x) + ", " + std::to_string(y) +
      ");"
      " for (let i = 0; i < 2; i++) {"
      "   p.notify_button(GLib.get_monotonic_time(), Clutter.BUTTON_PRIMARY,"
      "     Clutter.ButtonState.PRESSED);"
      "   p.notify_button(GLib.get_monotonic_time(), Clutter.BUTTON_PRIMARY,"
      "     Clutter.ButtonState.RELEASED); } })()");
}

void GnomeDesktop::screenshot(const std::string& path) {
  sd::BusError error;
  sd_bus_message* raw = nullptr;
  // The two zeros leave out the pointer and the flash. The shell writes the file itself, so the
  // path has to make sense to that process; an absolute one does. It answers this caller because
  // the helper switched unsafe mode on.
  const int r = sd_bus_call_method(impl_->bus.get(), "org.gnome.Shell.Screenshot",
                                   "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot",
                                   "Screenshot", &error, &raw, "bbs", 0, 0, path.c_str());
  const sd::Message reply(raw);
  if (r < 0) throw std::runtime_error("GnomeDesktop: Screenshot: " + describe(r, error));
  int success = 0;
  const char* written = nullptr;
  check(sd_bus_message_read(raw, "bs", &success, &written), "read Screenshot");
  // The call can succeed while the screenshot did not, so the answer's flag is tested apart from
  // the call's result.
  if (success == 0) throw std::runtime_error("GnomeDesktop: the shell took no screenshot");
}

}  // namespace tarnwick::testing
