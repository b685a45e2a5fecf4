// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/tests/support/kde_desktop.hpp"

#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>
#include <string_view>

#include "platform/bus/sd_bus.hpp"
#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/desktop_checks.hpp"
#include "platform/tests/support/files.hpp"
#include "platform/tests/support/menu_labels.hpp"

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

// Calls a method; the reply, or an exception naming the D-Bus error.
template <typename... Args>
sd::Message call(sd_bus* bus, const std::string& destination, const std::string& path,
                 const char* interface, const char* member, const char* signature, Args... args) {
  sd::BusError error;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(bus, destination.c_str(), path.c_str(), interface, member,
                                   &error, &reply, signature, args...);
  sd::Message owned(reply);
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
  return firstInstalled({"/usr/lib/*/libexec/" + name, "/usr/libexec/" + name});
}

// What differs between the Plasma releases the desktop is started from, told by what is
// installed: Plasma 6 where kded6 is (Debian 13), else Plasma 5 (Debian 12).
struct PlasmaRelease {
  int version = 5;
  const char* kded = "kded5";  // the module daemon, on the bus as org.kde.<kded>
  const char* globalAccel = "kglobalaccel5";
  bool globalAccelInLibexec = false;  // Plasma 6's kglobalacceld is not on the PATH
};

const PlasmaRelease& installedPlasma() {
  static const PlasmaRelease release =
      findExecutable("kded6") ? PlasmaRelease{6, "kded6", "kglobalacceld", true} : PlasmaRelease{};
  return release;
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
// of them, and holds status items only. Plasma 5 marks them "X-Plasma-NotificationArea": "true",
// Plasma 6 with an "X-Plasma-NotificationAreaCategory".
std::string trayApplets() {
  static const std::regex inTray(
      R"re("X-Plasma-NotificationArea"\s*:\s*"true"|"X-Plasma-NotificationAreaCategory"\s*:)re");
  static const std::regex id(R"re("Id"\s*:\s*"([^"]+)")re");
  std::set<std::string> ids;
  for (const char* folder : {"/usr/share/plasma/plasmoids", "/usr/local/share/plasma/plasmoids"}) {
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

// PowerDevil's settings, as its own settings page writes them, for the profile it loads where it
// finds no battery ("AC"): suspend to RAM after kIdleSuspend without input, the display off after
// kDisplayOff, no dimming first. Plasma 5.27 keeps them in powermanagementprofilesrc (the
// suspend's idle time in milliseconds, the display's in seconds), Plasma 6 in powerdevilrc (both
// in seconds).
std::pair<std::string, std::string> powerSettings(int plasma) {
  const std::string suspendAfter = std::to_string(KdeDesktop::kIdleSuspend.count());
  const std::string displayOffAfter = std::to_string(KdeDesktop::kDisplayOff.count());
  if (plasma >= 6) {
    return {"powerdevilrc",
            "[AC][Display]\nDimDisplayWhenIdle=false\nTurnOffDisplayWhenIdle=true\n"
            "TurnOffDisplayIdleTimeoutSec=" +
                displayOffAfter +
                "\nLockBeforeTurnOffDisplay=false\n\n"
                "[AC][SuspendAndShutdown]\nAutoSuspendAction=1\nAutoSuspendIdleTimeoutSec=" +
                suspendAfter + "\nSleepMode=1\n"};
  }
  return {"powermanagementprofilesrc",
          "[AC]\nicon=battery-charging\n\n[AC][DPMSControl]\nidleTime=" + displayOffAfter +
              "\nlockBeforeTurnOff=0\n\n[AC][SuspendSession]\nidleTime=" + suspendAfter +
              "000\nsuspendThenHibernate=false\nsuspendType=1\n"};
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
  PrivateBuses* buses = nullptr;
  std::filesystem::path directory;
  Subprocess::Env env;
  std::optional<XvfbScreen> screen;
  // The desktop's programs, in the order they started; stopped the other way round.
  std::vector<std::pair<std::string, std::unique_ptr<Subprocess>>> programs;
  bool hostBeforeTheTray = false;

  // The pid of the program started under `name`; `desktop` names the desktop in the error.
  pid_t pidOf(const std::string& name, const char* desktop) const {
    for (const auto& [started, process] : programs) {
      if (started == name) return process->pid();
    }
    throw std::out_of_range(std::string(desktop) + ": no program " + name);
  }

  ~Impl() {
    for (auto it = programs.rbegin(); it != programs.rend(); ++it) {
      try {
        it->second->terminate(kStopGrace);
      } catch (...) {
      }
    }
    programs.clear();
    // The screen last: every program on it has gone.
    screen.reset();
  }

  std::string logs() const {
    std::string text;
    std::vector<std::string> names{"xvfb"};
    for (const auto& [name, program] : programs) names.push_back(name);
    for (const std::string& name : names) {
      std::string log = readFile((directory / (name + ".log")).string());
      if (log.size() > 3000) log = "..." + log.substr(log.size() - 3000);
      text.append("--- ").append(name).append(":\n").append(log);
    }
    return text;
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("KDE Plasma: " + what + "\n" + logs());
  }

  // The display server the desktop draws on, started first: an X server of its own, and what
  // the desktop's programs find in their environment to use it.
  Subprocess::Env startDisplay() {
    XvfbScreen& x = screen.emplace(directory.string(), 1024, 768);
    // The panel runs along the bottom, the bottom right corner too: a click parks the pointer
    // over the desktop beside it.
    x.parkPointerAt(x.width() - 1, x.height() / 2);
    return {{"DISPLAY", x.display()}, {"XDG_SESSION_TYPE", "x11"}, {"QT_QPA_PLATFORM", "xcb"}};
  }

  // The display server of a Wayland session instead: KWin on a virtual output (no GPU), with
  // XWayland for the programs that still need an X server (ksmserver).
  Subprocess::Env startWaylandDisplay() {
    namespace fs = std::filesystem;
    const fs::path sockets = "/tmp/.X11-unix";
    std::error_code ignored;
    fs::create_directories(sockets, ignored);
    fs::permissions(sockets, fs::perms::all | fs::perms::sticky_bit, ignored);
    std::set<std::string> before;
    for (const auto& entry : fs::directory_iterator(sockets, ignored)) {
      before.insert(entry.path().filename());
    }
    startProgram("kwin",
                 {"kwin_wayland_wrapper", "--xwayland", "--virtual", "--no-lockscreen", "--width",
                  "1024", "--height", "768"},
                 {{"KWIN_WAYLAND_NO_PERMISSION_CHECKS", "1"},
                  {"QT_QPA_PLATFORM", "offscreen"},
                  {"XDG_SESSION_TYPE", "wayland"}});
    const fs::path runtime = directory / "runtime";
    if (!waitForFile(
            runtime, runtime / "wayland-0",
            [&](const std::string&) { return fs::exists(runtime / "wayland-0"); },
            kStartDeadline)) {
      fail("KWin did not open its Wayland socket");
    }
    std::string xDisplay;
    if (!waitForFile(
            sockets, sockets,
            [&](const std::string&) {
              for (const auto& entry : fs::directory_iterator(sockets, ignored)) {
                const std::string name = entry.path().filename();
                if (name.size() > 1 && name[0] == 'X' && !before.count(name)) {
                  xDisplay = ":" + name.substr(1);
                  return true;
                }
              }
              return false;
            },
            kStartDeadline)) {
      fail("KWin started no XWayland");
    }
    std::string xauthority;
    for (const auto& entry : fs::directory_iterator(runtime, ignored)) {
      if (entry.path().filename().string().starts_with("xauth_")) xauthority = entry.path();
    }
    return {{"WAYLAND_DISPLAY", "wayland-0"},
            {"DISPLAY", xDisplay},
            {"XAUTHORITY", xauthority},
            {"XDG_SESSION_TYPE", "wayland"},
            {"QT_QPA_PLATFORM", "wayland"}};
  }

  void startPlasma(PrivateBuses& buses, const std::string& directory,
                   const std::function<Subprocess::Env()>& startDisplay);

  Subprocess& startProgram(const std::string& name, std::vector<std::string> argv,
                           const Subprocess::Env& extra = {}) {
    const std::string log = (directory / (name + ".log")).string();
    // Standard output goes to the log too: nobody reads a daemon's pipe between waits.
    argv.insert(argv.begin(), {"sh", "-c", "exec >>\"$0\"; exec \"$@\"", log});
    auto program = std::make_unique<Subprocess>(
        buses->inSession(std::move(argv)), merged(env, extra),
        SubprocessOptions{log, {"SESSION_MANAGER", "NOTIFY_SOCKET", "WAYLAND_DISPLAY"}});
    program->closeStdin();
    programs.emplace_back(name, std::move(program));
    return *programs.back().second;
  }

  // Waits on `bus` for `name`, taken by `owner`: a program that ends first fails the start at
  // once, with its log.
  void waitForName(sd_bus* bus, const std::string& name, const Subprocess& owner) const {
    switch (testing::waitForName(bus, name, Clock::now() + kStartDeadline, owner.exitFd())) {
      case Woke::done:
        return;
      case Woke::stopped:
        fail(name + " did not appear: its program ended");
      case Woke::timedOut:
        fail(name + " did not appear");
    }
  }
};

PrivateBusesOptions KdeDesktop::busOptions() {
  return PrivateBusesOptions{SeededSession{"KDE", "x11", "kde-tests"}};
}

int KdeDesktop::plasmaVersion() { return installedPlasma().version; }

std::optional<std::string> KdeDesktop::unavailableReason() {
  if (auto reason = PrivateBuses::unavailableReason(busOptions())) return reason;
  if (auto reason = XvfbScreen::unavailableReason()) return reason;
  const PlasmaRelease& plasma = installedPlasma();
  std::vector<const char*> onPath{"plasmashell", plasma.kded, "ksmserver"};
  std::vector<const char*> inLibexec{"kactivitymanagerd", "org_kde_powerdevil"};
  (plasma.globalAccelInLibexec ? inLibexec : onPath).push_back(plasma.globalAccel);
  for (const char* program : onPath) {
    if (!findExecutable(program)) {
      return std::string(program) +
             " is not installed (Debian: plasma-workspace plasma-desktop powerdevil)";
    }
  }
  for (const char* program : inLibexec) {
    if (!libexec(program)) {
      return std::string(program) + " is not installed (Debian: plasma-workspace powerdevil)";
    }
  }
  return std::nullopt;
}

// The desktop's programs on the display server that `startDisplay` starts, first of all: the
// same for both display servers. Returns once plasmashell's tray has registered as a
// StatusNotifierHost.
void KdeDesktop::Impl::startPlasma(PrivateBuses& buses, const std::string& directory,
                                   const std::function<Subprocess::Env()>& startDisplay) {
  namespace fs = std::filesystem;
  Impl& d = *this;
  if (buses.sessionCgroup().empty()) {
    throw std::logic_error("KDE Plasma: start PrivateBuses with the desktop's busOptions()");
  }
  d.buses = &buses;
  d.directory = directory;
  const PlasmaRelease& plasma = installedPlasma();
  const fs::path base(directory);
  for (const char* folder : {"config", "cache", "data", "runtime"}) {
    fs::create_directories(base / folder);
  }
  fs::permissions(base / "runtime", fs::perms::owner_all);
  writeFile(base / "config/plasma-org.kde.plasma.desktop-appletsrc", appletsConfig());
  writeFile(base / "config/plasmashellrc", "[PlasmaViews][Panel 1][Defaults]\nthickness=44\n");
  // No screen locker coming up in the middle of a test.
  writeFile(base / "config/kscreenlockerrc",
            "[Daemon]\nAutolock=false\nLockOnResume=false\nTimeout=0\n");
  // PowerDevil reads its settings as it starts.
  const auto [powerFile, power] = powerSettings(plasma.version);
  writeFile(base / "config" / powerFile, power);

  d.env = {{"DBUS_SESSION_BUS_ADDRESS", buses.sessionBusAddress()},
           {"DBUS_SYSTEM_BUS_ADDRESS", buses.systemBusAddress()},
           {"XDG_CONFIG_HOME", (base / "config").string()},
           {"XDG_CACHE_HOME", (base / "cache").string()},
           {"XDG_DATA_HOME", (base / "data").string()},
           {"XDG_RUNTIME_DIR", (base / "runtime").string()},
           {"XDG_CURRENT_DESKTOP", "KDE"},
           {"KDE_SESSION_VERSION", std::to_string(plasma.version)},
           // No crash handler (drkonqi) that would keep a crashed program's window up.
           {"KDE_DEBUG", "1"},
           {"LANG", "C.UTF-8"}};
  const Subprocess::Env display = startDisplay();
  d.env.insert(d.env.end(), display.begin(), display.end());
  const bool x11 =
      std::find(display.begin(), display.end(),
                std::pair<std::string, std::string>{"XDG_SESSION_TYPE", "x11"}) != display.end();

  // logind says the machine can suspend only when the service manager has the sleep units; the
  // stand-in says so before PowerDevil asks, which it does once, at its start.
  const Subprocess& sleepUnits = d.startProgram("sleep-units", {SLEEP_UNITS_STAND_IN});
  d.waitForName(connectBus<UnflushedBus>(buses.systemBusAddress(), kCallTimeout).get(),
                "org.freedesktop.systemd1", sleepUnits);
  // plasmashell needs the activity manager, which nothing starts on demand on a private bus.
  const Subprocess& activities =
      d.startProgram("kactivitymanagerd", {*libexec("kactivitymanagerd")});
  d.startProgram("kglobalaccel", {plasma.globalAccelInLibexec ? *libexec(plasma.globalAccel)
                                                              : std::string(plasma.globalAccel)});
  // Without KDE_FULL_SESSION kded loads no module by itself; the tray needs one.
  const Subprocess& kded = d.startProgram("kded", {plasma.kded});
  const Subprocess& ksmserver = d.startProgram("ksmserver", {"ksmserver"});  // ScreenSaver
  const Subprocess& powerdevil = d.startProgram("powerdevil", {*libexec("org_kde_powerdevil")});
  const auto bus = connectBus<UnflushedBus>(buses.sessionBusAddress(), kCallTimeout);
  const std::string kdedName = std::string("org.kde.") + plasma.kded;
  d.waitForName(bus.get(), kdedName, kded);
  call(bus.get(), kdedName, "/kded", kdedName.c_str(), "loadModule", "s", "statusnotifierwatcher");
  d.waitForName(bus.get(), kWatcher, kded);
  d.waitForName(bus.get(), "org.kde.ActivityManager", activities);
  // Under Wayland the compositor, not ksmserver, watches over the screen saver's inhibitions.
  if (x11) {
    d.waitForName(bus.get(), "org.freedesktop.ScreenSaver", ksmserver);
    d.waitForName(bus.get(), "org.freedesktop.PowerManagement.Inhibit", powerdevil);
  }
  d.waitForName(bus.get(), kPolicyAgent, powerdevil);
  // kded's watcher is there before the tray, as at a login: what it says of hosts meanwhile.
  d.hostBeforeTheTray = watcherHasAHost(buses.sessionBusAddress());
  const Subprocess& shell = d.startProgram("plasmashell", {"plasmashell", "--no-respawn"},
                                           {{"KDE_FULL_SESSION", "true"}});
  d.waitForName(bus.get(), "org.kde.StatusNotifierHost-" + std::to_string(shell.pid()), shell);
}

KdeDesktop::KdeDesktop(PrivateBuses& buses, const std::string& directory)
    : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.startPlasma(buses, directory, [&d] { return d.startDisplay(); });
  XvfbScreen& screen = *d.screen;
  if (!screen.waitFor(
          [&] {
            const auto area = panel();
            if (!area) return false;
            const Image image = screen.grab(*area);
            return !image.pixels.empty() && !XvfbScreen::unpainted(image) && trayIcons().empty();
          },
          kStartDeadline)) {
    d.fail("the panel did not show");
  }
}

// Defaulted here and not in the header, because destroying impl_ needs the complete Impl.
KdeDesktop::~KdeDesktop() = default;

const std::string& KdeDesktop::display() const { return impl_->screen->display(); }

XvfbScreen& KdeDesktop::screen() { return *impl_->screen; }

Subprocess::Env KdeDesktop::environment() const { return impl_->env; }

// The caller owns the process: it is not added to the desktop's programs, so the desktop neither
// stops it nor includes its log. Variables in extra win over those of the session.
std::unique_ptr<Subprocess> KdeDesktop::start(std::vector<std::string> argv,
                                              const Subprocess::Env& extra,
                                              SubprocessOptions options) {
  return std::make_unique<Subprocess>(impl_->buses->inSession(std::move(argv)),
                                      merged(impl_->env, extra), std::move(options));
}

pid_t KdeDesktop::pidOf(const std::string& program) const {
  return impl_->pidOf(program, "KdeDesktop");
}

bool KdeDesktop::watcherHadAHostBeforeTheTray() const { return impl_->hostBeforeTheTray; }

// ---- KdeWaylandDesktop ----

PrivateBusesOptions KdeWaylandDesktop::busOptions() {
  return PrivateBusesOptions{SeededSession{"KDE", "wayland", "kde-tests"}};
}

std::optional<std::string> KdeWaylandDesktop::unavailableReason() {
  if (auto reason = PrivateBuses::unavailableReason(busOptions())) return reason;
  if (installedPlasma().version < 6) return std::string("Plasma 6 is not installed (Debian 13)");
  for (const char* program : {"kwin_wayland_wrapper", "Xwayland"}) {
    if (!findExecutable(program)) {
      return std::string(program) + " is not installed (Debian: kwin-wayland xwayland)";
    }
  }
  if (auto reason = KdeDesktop::unavailableReason()) return reason;
  return std::nullopt;
}

namespace {

// Where KWin tells the test what it shows of plasmashell: a KWin script, run in KWin, sees every
// window it maps and calls this object back for the panel (a dock of plasmashell) and for each
// popup, with its process (plasmashell's are its menus). plasmashell registers its tray as a
// StatusNotifierHost before it shows the panel holding it: a click that comes in between lands on
// nothing. And plasmashell asks for a menu's contents before it shows the menu: KWin gives the
// keyboard to a popup menu once it maps it, from the same signal that runs the script, so keys sent
// earlier go to whatever had the keyboard before.
constexpr const char* kWindowWatch = "org.tarnwick.tests.WindowWatch";
constexpr const char* kWindowScript = R"js(
function report(window) {
  if (window.dock && window.resourceClass == "plasmashell") {
    const g = window.frameGeometry;
    callDBus("org.tarnwick.tests.WindowWatch", "/", "org.tarnwick.tests.WindowWatch", "PanelShown",
             g.x, g.y, g.width, g.height);
  } else if (window.popupWindow) {
    callDBus("org.tarnwick.tests.WindowWatch", "/", "org.tarnwick.tests.WindowWatch", "PopupShown",
             window.pid);
  }
}
workspace.windowAdded.connect(report);
workspace.stackingOrder.forEach(report);
)js";

}  // namespace

struct KdeWaylandDesktop::WindowWatch {
  UnflushedBus bus;  // served only while the test waits: KWin's calls to it do not wait for it
  sd::Slot object;
  std::optional<Rect> panel;
  std::vector<pid_t> popups;  // the process of each popup shown, the first first

  std::size_t popupsOf(pid_t pid) const {
    return static_cast<std::size_t>(std::count(popups.begin(), popups.end(), pid));
  }

  static int onCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<WindowWatch*>(userdata);
    if (sd_bus_message_is_method_call(m, kWindowWatch, "PanelShown") > 0) {
      Rect area{};
      if (sd_bus_message_read(m, "iiii", &area.x, &area.y, &area.width, &area.height) >= 0) {
        self->panel = area;
      }
    } else if (sd_bus_message_is_method_call(m, kWindowWatch, "PopupShown") > 0) {
      std::int32_t pid = 0;
      if (sd_bus_message_read(m, "i", &pid) >= 0) self->popups.push_back(pid);
    } else {
      return 0;
    }
    return sd_bus_reply_method_return(m, "");
  }
};

KdeWaylandDesktop::KdeWaylandDesktop(PrivateBuses& buses, const std::string& directory)
    : impl_(std::make_unique<KdeDesktop::Impl>()), windows_(std::make_unique<WindowWatch>()) {
  KdeDesktop::Impl& d = *impl_;
  d.startPlasma(buses, directory, [&d] { return d.startWaylandDisplay(); });
  WindowWatch& watch = *windows_;
  watch.bus = connectBus<UnflushedBus>(buses.sessionBusAddress(), kCallTimeout);
  sd_bus_slot* raw = nullptr;
  checkBus(sd_bus_add_object(watch.bus.get(), &raw, "/", &WindowWatch::onCall, &watch),
           "the window watch");
  watch.object.reset(raw);
  checkBus(sd_bus_request_name(watch.bus.get(), kWindowWatch, 0), "own the window watch's name");
  const std::string script = (d.directory / "window-watch.js").string();
  writeFile(script, kWindowScript);
  const sd::Message loaded =
      call(watch.bus.get(), "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript",
           "ss", script.c_str(), "tarnwick-window-watch");
  std::int32_t id = -1;
  checkBus(sd_bus_message_read_basic(loaded.get(), 'i', &id), "read loadScript");
  if (id < 0) d.fail("KWin did not load the window watch script");
  call(watch.bus.get(), "org.kde.KWin", "/Scripting/Script" + std::to_string(id),
       "org.kde.kwin.Script", "run", "");
  if (serveBusUntil(
          watch.bus.get(), [&] { return watch.panel.has_value(); }, Clock::now() + kStartDeadline,
          d.programs.back().second->exitFd()) != Woke::done) {
    d.fail("KWin did not show plasmashell's panel");
  }
  panel_ = *watch.panel;
}

std::size_t KdeWaylandDesktop::menusShown() {
  // What KWin has said so far.
  serveBusUntil(
      windows_->bus.get(), [] { return false; }, Clock::now());
  return windows_->popupsOf(pidOf("plasmashell"));
}

bool KdeWaylandDesktop::waitForMenusShown(std::size_t count, std::chrono::milliseconds deadline) {
  const pid_t shell = pidOf("plasmashell");
  return serveBusUntil(
             windows_->bus.get(), [&] { return windows_->popupsOf(shell) >= count; },
             Clock::now() + deadline, impl_->programs.back().second->exitFd()) == Woke::done;
}

KdeWaylandDesktop::~KdeWaylandDesktop() = default;

Subprocess::Env KdeWaylandDesktop::environment() const { return impl_->env; }

pid_t KdeWaylandDesktop::pidOf(const std::string& program) const {
  return impl_->pidOf(program, "KdeWaylandDesktop");
}

std::unique_ptr<Subprocess> KdeWaylandDesktop::start(std::vector<std::string> argv,
                                                     const Subprocess::Env& extra,
                                                     SubprocessOptions options) {
  return std::make_unique<Subprocess>(impl_->buses->inSession(std::move(argv)),
                                      merged(impl_->env, extra), std::move(options));
}

void KdeWaylandDesktop::input(std::vector<std::string> arguments) {
#ifdef FAKE_INPUT
  arguments.insert(arguments.begin(), FAKE_INPUT);
#else
  throw std::logic_error("KdeWaylandDesktop: built without the fake-input tool");
#endif
  Subprocess tool(std::move(arguments), impl_->env);
  if (tool.waitExit(kCallTimeout) != 0) {
    throw std::runtime_error("fake-input failed: " + tool.stderrText());
  }
}

void KdeWaylandDesktop::click(int x, int y, bool right) {
  std::vector<std::string> arguments{"click", std::to_string(x), std::to_string(y)};
  if (right) arguments.emplace_back("right");
  input(std::move(arguments));
}

void KdeWaylandDesktop::move(int x, int y) {
  input({"move", std::to_string(x), std::to_string(y)});
}

void KdeWaylandDesktop::keys(const std::vector<int>& codes) {
  std::vector<std::string> arguments{"key"};
  for (const int code : codes) arguments.push_back(std::to_string(code));
  input(std::move(arguments));
}

std::string KdeWaylandDesktop::logs() const { return impl_->logs(); }

std::optional<Rect> KdeDesktop::panel() {
  // plasmashell's other windows are the desktop under it and its dialogs.
  return impl_->screen->findOfType("plasmashell", "_NET_WM_WINDOW_TYPE_DOCK");
}

std::vector<Rect> KdeDesktop::trayIcons() {
  const auto area = panel();
  if (!area) return {};
  const Image image = impl_->screen->grab(*area);
  if (image.pixels.empty()) return {};
  const std::uint32_t ground = XvfbScreen::background(image);
  // The panel's edge: a line along its top.
  constexpr int kEdge = 3;
  const int width = image.area.width;
  const int height = image.area.height;
  std::vector<int> top(static_cast<std::size_t>(width), -1);
  std::vector<int> bottom(static_cast<std::size_t>(width), -1);
  for (int x = 0; x < width; ++x) {
    for (int y = kEdge; y < height - kEdge; ++y) {
      if (!XvfbScreen::differs(image.at(x, y), ground)) continue;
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
    icons.push_back(Rect{area->x + left, area->y + upper, right - left + 1, lower - upper + 1});
  }
  return icons;
}

std::vector<Rect> KdeDesktop::popups() {
  // Qt's menus, told by their window type from the other windows that no window manager places.
  return impl_->screen->popups("_NET_WM_WINDOW_TYPE_POPUP_MENU");
}

std::vector<Rect> KdeDesktop::entries(const Rect& menu) {
  // A Qt menu has no shadow here (no compositor): its entries start a border's width inside
  // its window.
  const Image image = grab(menu);
  if (image.pixels.empty()) return {};
  const std::uint32_t ground = XvfbScreen::background(image);
  constexpr int kBorder = 3;
  auto drawn = [&](int y) {
    for (int x = kBorder; x < image.area.width - kBorder; ++x) {
      if (XvfbScreen::differs(image.at(x, y), ground)) return true;
    }
    return false;
  };
  std::vector<Rect> rows;
  int start = -1;
  for (int y = kBorder; y <= image.area.height - kBorder; ++y) {
    const bool inside = y < image.area.height - kBorder && drawn(y);
    if (inside && start < 0) start = y;
    if (!inside && start >= 0) {
      if (y - start > 3) rows.push_back(Rect{menu.x, menu.y + start, menu.width, y - start});
      start = -1;
    }
  }
  return rows;
}

Image KdeDesktop::grab(const Rect& area) { return impl_->screen->grab(area); }

bool KdeDesktop::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  return impl_->screen->waitFor(pred, deadline);
}

void KdeDesktop::click(int x, int y, Button button, Pointer after) {
  impl_->screen->click(x, y, button, after);
}

void KdeDesktop::key(const std::string& name) { impl_->screen->key(name); }

void KdeDesktop::screenshot(const std::string& path) { impl_->screen->screenshot(path); }

std::string KdeDesktop::logs() const { return impl_->logs(); }

// ---- PlasmaProbe ----

namespace {

// PowerDevil 5.27 introspects its lists as a{ss} and sends a(ss); either is read.
std::vector<PlasmaInhibition> readInhibitions(sd_bus_message* m) {
  char type = 0;
  const char* contents = nullptr;
  checkBus(sd_bus_message_peek_type(m, &type, &contents), "peek the inhibitions");
  if (type != 'a' || contents == nullptr ||
      (std::string_view(contents) != "(ss)" && std::string_view(contents) != "{ss}")) {
    throw std::runtime_error(std::string("inhibitions of an unknown shape: ") + type +
                             (contents != nullptr ? contents : ""));
  }
  const char inner = contents[0] == '(' ? 'r' : 'e';
  checkBus(sd_bus_message_enter_container(m, 'a', contents), "enter the inhibitions");
  std::vector<PlasmaInhibition> list;
  while (checkBus(sd_bus_message_enter_container(m, inner, "ss"), "enter an inhibition") > 0) {
    const char* application = nullptr;
    const char* reason = nullptr;
    checkBus(sd_bus_message_read(m, "ss", &application, &reason), "read an inhibition");
    list.push_back({application, reason});
    checkBus(sd_bus_message_exit_container(m), "leave an inhibition");
  }
  checkBus(sd_bus_message_exit_container(m), "leave the inhibitions");
  return list;
}

}  // namespace

struct PlasmaProbe::Impl {
  UnflushedBus bus;
  sd::Slot agentSignals;
  sd::Slot itemSignals;
  sd::Slot registrations;
  std::vector<InhibitionsChange> changes;
  int layoutUpdates = 0;
  int registered = 0;
  std::string item;  // the item's bus name
  // followItem() stores the item's own object path here for a moment, then the path of its menu.
  std::string menuPath;

  static int onAgentSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    if (sd_bus_message_is_signal(m, kPolicyAgent, "InhibitionsChanged") <= 0) return 0;
    InhibitionsChange change{Clock::now(), {}, {}};
    try {
      change.added = readInhibitions(m);
      checkBus(sd_bus_message_enter_container(m, 'a', "s"), "enter the removed");
      const char* application = nullptr;
      while (checkBus(sd_bus_message_read_basic(m, 's', &application), "read the removed") > 0) {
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
    while (checkBus(sd_bus_process(bus.get(), nullptr), "sd_bus_process") > 0) {
    }
  }
};

PlasmaProbe::PlasmaProbe(const std::string& sessionAddress) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.bus = connectBus<UnflushedBus>(sessionAddress, kCallTimeout);
  sd_bus_slot* slot = nullptr;
  // Every signal of PowerDevil's connection, whichever of its names it goes by.
  checkBus(sd_bus_add_match(d.bus.get(), &slot,
                            (std::string("type='signal',sender='") + kPolicyAgent + "'").c_str(),
                            &Impl::onAgentSignal, &d),
           "watch PowerDevil");
  d.agentSignals.reset(slot);
  slot = nullptr;
  checkBus(sd_bus_match_signal(d.bus.get(), &slot, kWatcher, "/StatusNotifierWatcher", kWatcher,
                               "StatusNotifierItemRegistered", &Impl::onRegistered, &d),
           "watch the watcher");
  d.registrations.reset(slot);
}

PlasmaProbe::~PlasmaProbe() = default;

bool PlasmaProbe::hasInhibition(std::uint32_t flags) {
  const sd::Message reply = call(impl_->bus.get(), kPolicyAgent, kPolicyAgentPath, kPolicyAgent,
                                 "HasInhibition", "u", flags);
  int has = 0;
  checkBus(sd_bus_message_read_basic(reply.get(), 'b', &has), "read HasInhibition");
  return has != 0;
}

std::vector<PlasmaInhibition> PlasmaProbe::listInhibitions() {
  const sd::Message reply =
      call(impl_->bus.get(), kPolicyAgent, kPolicyAgentPath, kPolicyAgent, "ListInhibitions", "");
  return readInhibitions(reply.get());
}

void PlasmaProbe::suspendToRam() {
  call(impl_->bus.get(), "org.kde.Solid.PowerManagement",
       "/org/kde/Solid/PowerManagement/Actions/SuspendSession",
       "org.kde.Solid.PowerManagement.Actions.SuspendSession", "suspendToRam", "");
}

// Takes in what has arrived before it answers. The reference is to the live list: a later dispatch
// may append to it and invalidate iterators and references to its elements.
const std::vector<PlasmaProbe::InhibitionsChange>& PlasmaProbe::inhibitionsChanges() {
  impl_->dispatch();
  return impl_->changes;
}

bool PlasmaProbe::followItem(pid_t pid, std::chrono::milliseconds deadline) {
  Impl& d = *impl_;
  d.item.clear();
  d.itemSignals.reset();
  const auto find = [&] {
    const auto entry = watcherEntryOf(d.bus.get(), pid);
    if (!entry) return false;
    const auto slash = entry->find('/');
    d.item = entry->substr(0, slash);
    d.menuPath = slash == std::string::npos ? "/StatusNotifierItem" : entry->substr(slash);
    return true;
  };
  if (!waitFor(find, deadline)) return false;
  const sd::Message reply = call(d.bus.get(), d.item, d.menuPath, "org.freedesktop.DBus.Properties",
                                 "Get", "ss", "org.kde.StatusNotifierItem", "Menu");
  const char* path = nullptr;
  checkBus(sd_bus_message_read(reply.get(), "v", "o", &path), "read the item's Menu");
  d.menuPath = path;
  sd_bus_slot* slot = nullptr;
  checkBus(sd_bus_match_signal(d.bus.get(), &slot, d.item.c_str(), d.menuPath.c_str(),
                               kMenuInterface, nullptr, &Impl::onItemSignal, &d),
           "watch the item's menu");
  d.itemSignals.reset(slot);
  d.layoutUpdates = 0;
  return true;
}

std::string PlasmaProbe::menu() {
  Impl& d = *impl_;
  if (d.item.empty()) throw std::logic_error("PlasmaProbe: followItem() first");
  return menuLabels(d.bus.get(), d.item, d.menuPath);
}

int PlasmaProbe::layoutUpdates() {
  impl_->dispatch();
  return impl_->layoutUpdates;
}

bool PlasmaProbe::waitUntil(const std::function<bool()>& pred, Clock::time_point end) {
  return serveBusUntil(impl_->bus.get(), pred, end) == Woke::done;
}

}  // namespace tarnwick::testing
