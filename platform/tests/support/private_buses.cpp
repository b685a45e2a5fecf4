// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/tests/support/private_buses.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/files.hpp"

namespace tarnwick::testing {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using detail::UniqueFd;

constexpr const char* kLogind = "/lib/systemd/systemd-logind";
constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr auto kStartDeadline = detail::kDaemonStartDeadline;
constexpr auto kStopGrace = detail::kDaemonStopGrace;

using Bus = UnflushedBus;
using Msg = sd::Message;
using Slot = sd::Slot;
using detail::logTail;
using detail::statusText;
using detail::writeTextFile;
using sd::BusError;

int check(int r, const std::string& what) {
  if (r < 0)
    throw std::runtime_error("PrivateBuses: " + what + ": " + std::generic_category().message(-r));
  return r;
}

void checkCall(int r, const sd_bus_error& e, const std::string& what) {
  if (r >= 0) return;
  std::string detail = e.name ? std::string(e.name) + ": " + (e.message ? e.message : "")
                              : std::generic_category().message(-r);
  throw std::runtime_error("PrivateBuses: " + what + ": " + detail);
}

// A hung logind should fail the test with a message well before the test runner's own timeout.
Bus openBus(const std::string& address) { return connectBus<Bus>(address, 10s); }

Slot addMatch(sd_bus* bus, const std::string& rule, sd_bus_message_handler_t cb, void* userdata) {
  sd_bus_slot* raw = nullptr;
  // Synchronous on purpose: once it returns, the daemon routes matching signals to us, so a
  // check made afterwards cannot miss a change.
  check(sd_bus_add_match(bus, &raw, rule.c_str(), cb, userdata), "AddMatch " + rule);
  return Slot(raw);
}

int setFlag(sd_bus_message*, void* userdata, sd_bus_error*) {
  *static_cast<bool*>(userdata) = true;
  return 0;
}

// Permissive: logind and the code under test may own and call anything.
constexpr const char* kSystemBusRules =
    // The benchmarks start a thousand clients, all root.
    "  <limit name=\"max_connections_per_user\">4096</limit>\n"
    "  <policy context=\"default\">\n"
    "    <allow user=\"*\"/>\n"
    "    <allow own=\"*\"/>\n"
    "    <allow send_type=\"method_call\"/>\n"
    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
    "    <allow receive_sender=\"*\"/>\n"
    "    <allow eavesdrop=\"true\"/>\n"
    "  </policy>\n";

// NAutoVTs=0 and ReserveVT=0 keep logind away from the machine's virtual terminals.
constexpr const char* kLogindConf =
    "# Test configuration; only systemd-logind's private mount namespace sees it.\n"
    "[Login]\n"
    "NAutoVTs=0\n"
    "ReserveVT=0\n";

// Runs as `sh -c SCRIPT tarnwick-logind CONF LOGIND SEED` right after `unshare -m --propagation
// private`, so every mount below exists only in logind's namespace and vanishes with it:
//  - a tmpfs on /run/systemd: logind's state (seats, inhibitor files...) never reaches the machine;
//  - the test config over /etc/systemd/logind.conf, an empty tmpfs over the machine's drop-in
//    folder, and the test config again as a /run drop-in (which also covers systems that ship
//    no /etc/systemd/logind.conf);
//  - a seeded session's records (SEED non-empty: a folder holding sessions/ and users/), which
//    logind reads at start-up as if it had made them itself;
//  - the kernel's list of sleep states (/sys/power/state) as a machine that can suspend has it
//    (STATES), so that logind goes on to check its inhibitor locks on a request to sleep
//    where the machine running the tests cannot (a virtual machine's kernel lists none). logind
//    then fails at starting the sleep unit, there being no service manager on the private bus:
//    nothing is ever put to sleep.
// `exec` keeps one pid from unshare through sh to logind, so the pid we hold is logind's.
constexpr const char* kLogindScript =
    "set -e\n"
    "mount -t tmpfs -o mode=0755 tarnwick-run-systemd /run/systemd\n"
    "if [ -e /etc/systemd/logind.conf ]; then mount --bind \"$1\" /etc/systemd/logind.conf; fi\n"
    "if [ -d /etc/systemd/logind.conf.d ]; then mount -t tmpfs -o mode=0755 tarnwick-logind-conf-d "
    "/etc/systemd/logind.conf.d; fi\n"
    "mkdir /run/systemd/logind.conf.d\n"
    "cp \"$1\" /run/systemd/logind.conf.d/zz-tarnwick-tests.conf\n"
    "if [ -n \"$3\" ]; then cp -R \"$3\"/. /run/systemd/; fi\n"
    "if [ -e /sys/power/state ]; then mount --bind \"$4\" /sys/power/state; fi\n"
    "exec \"$2\"\n";

std::optional<std::string> computeSessionUnavailableReason() {
  const auto root = cgroup2Root();
  if (!root) return std::string("no cgroup2 hierarchy is mounted (a seeded session needs one)");
  if (::access(root->c_str(), W_OK) != 0)
    return "cannot create cgroups in " + *root + ": " + std::generic_category().message(errno);
  return std::nullopt;
}

// The seeded session's scope as a real cgroup, with the slices above it that were not there.
// The destructor kills whatever is still in it and removes what it created.
class SessionScope {
 public:
  explicit SessionScope(const std::string& id) {
    const auto root = cgroup2Root();
    if (!root) throw std::runtime_error("PrivateBuses: no cgroup2 hierarchy is mounted");
    const std::string uid = std::to_string(::getuid());
    std::string path = *root;
    for (const std::string& part :
         {std::string("user.slice"), "user-" + uid + ".slice", "session-" + id + ".scope"}) {
      path += "/" + part;
      if (::mkdir(path.c_str(), 0755) == 0) {
        created_.push_back(path);
      } else if (errno != EEXIST || part.ends_with(".scope")) {
        throw std::system_error(errno, std::generic_category(), "PrivateBuses: mkdir " + path);
      }
    }
    path_ = path;
  }
  ~SessionScope() {
    try {
      empty();
    } catch (...) {
    }
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) ::rmdir(it->c_str());
  }
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;

  const std::string& path() const { return path_; }

 private:
  bool populated() const {
    std::ifstream events(path_ + "/cgroup.events");
    for (std::string line; std::getline(events, line);) {
      if (line == "populated 1") return true;
    }
    return false;
  }

  // SIGKILLs the processes left in the scope (the test started them all, inside it), and waits
  // until the kernel says it is empty: cgroup.events changes then.
  void empty() {
    UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!watch ||
        ::inotify_add_watch(watch.get(), (path_ + "/cgroup.events").c_str(), IN_MODIFY) < 0) {
      return;
    }
    const auto end = Clock::now() + kStopGrace;
    while (populated()) {
      std::ifstream procs(path_ + "/cgroup.procs");
      for (pid_t pid = 0; procs >> pid;) ::kill(pid, SIGKILL);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
      pollfd ready{watch.get(), POLLIN, 0};
      if (left <= 0ms || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return;
      alignas(inotify_event) char events[1024];
      while (::read(watch.get(), events, sizeof events) > 0) {
      }
    }
  }

  std::string path_;
  std::vector<std::string> created_;
};

// logind's records of an active session of this process's user on seat0, VT 1, led by process
// `leader` of its scope (logind 257 drops a session whose leader is not alive), and of the user.
void writeSessionSeed(const std::string& folder, const std::string& id, const SeededSession& seed,
                      pid_t leader) {
  namespace fs = std::filesystem;
  fs::create_directories(folder + "/sessions");
  fs::create_directories(folder + "/users");
  const std::string uid = std::to_string(::getuid());
  const std::string user = ::getuid() == 0 ? "root" : "user" + uid;
  std::string record;
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"UID", uid},
                                                        {"USER", user},
                                                        {"ACTIVE", "1"},
                                                        {"IS_DISPLAY", "1"},
                                                        {"STATE", "active"},
                                                        {"REMOTE", "0"},
                                                        {"TYPE", seed.type},
                                                        {"ORIGINAL_TYPE", seed.type},
                                                        {"CLASS", "user"},
                                                        {"SCOPE", "session-" + id + ".scope"},
                                                        {"SERVICE", seed.service},
                                                        {"DESKTOP", seed.desktop},
                                                        {"SEAT", "seat0"},
                                                        {"VTNR", "1"},
                                                        {"LEADER", std::to_string(leader)}}) {
    record.append(key).append("=").append(value).append("\n");
  }
  writeTextFile(folder + "/sessions/" + id, record);
  writeTextFile(folder + "/users/" + uid, "NAME=" + user + "\nSTATE=active\n");
}

std::optional<std::string> computeUnavailableReason() {
  if (::geteuid() != 0)
    return "needs root (systemd-logind runs in a private mount namespace); euid is " +
           std::to_string(::geteuid());
  // The session bus's own needs: dbus-daemon, and pidfds for Subprocess.
  if (auto reason = PrivateSessionBus::unavailableReason()) return reason;
  if (::access(kLogind, X_OK) != 0) return std::string(kLogind) + " not found (package systemd)";
  for (const char* tool : {"unshare", "systemd-inhibit", "sh", "mount"}) {
    if (!findExecutable(tool)) return std::string(tool) + " not found in PATH";
  }
  struct stat st {};
  if (::stat("/run/systemd", &st) != 0 || !S_ISDIR(st.st_mode))
    return "/run/systemd is not a directory";

  // Proves, without touching the machine, that we may create a mount namespace and mount a tmpfs
  // in it (containers often forbid one or the other): the namespace dies with `mount`.
  try {
    Subprocess probe({"unshare", "-m", "--propagation", "private", "mount", "-t", "tmpfs",
                      "tarnwick-probe", "/run/systemd"});
    probe.closeStdin();
    auto status = probe.waitExit(kStartDeadline);
    if (status != 0)
      return "cannot mount a tmpfs in a private mount namespace (unshare -m: " +
             statusText(status) + ": " + probe.stderrText() + ")";
  } catch (const std::exception& e) {
    return std::string("cannot run unshare: ") + e.what();
  }
  return std::nullopt;
}

}  // namespace

// ---- PrivateBuses ----

struct PrivateBuses::Impl {
  // Declaration order is teardown order in reverse: if the constructor throws halfway, whatever
  // was started is stopped, the variables restored and the folder removed.
  std::string sessionId;
  std::optional<SessionScope> scope;  // emptied and removed once everything else has stopped
  std::optional<Subprocess> leader;   // the seeded session's leader, a process of its scope
  // The session half, and the folder of it all; it points DBUS_SYSTEM_BUS_ADDRESS at a socket
  // where nothing listens, until systemEnv points it at the system bus below.
  std::optional<PrivateSessionBus> session;
  std::string seed;  // the folder of the seeded session's records, if any
  std::optional<detail::BusDaemon> systemDaemon;
  std::optional<detail::ScopedEnv> systemEnv;
  std::optional<Subprocess> logind;
  Bus system;  // the harness's own connection

  explicit Impl(const PrivateBusesOptions& options);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  const TempFolder& dir() const { return session->folder(); }
  const std::string& systemAddress() const { return systemDaemon->address(); }
  void startLogind();
};

void PrivateBuses::Impl::startLogind() {
  const std::string conf = dir() / "logind.conf";
  const std::string log = dir() / "logind.log";
  writeTextFile(conf, kLogindConf);
  const std::string states = dir() / "sleep-states";
  writeTextFile(states, "freeze mem disk\n");
  // SYSTEMD_LOG_TARGET=console: logind logs to its stderr (our log file), never to the
  // machine's journal or kmsg.
  logind.emplace(
      std::vector<std::string>{"unshare", "-m", "--propagation", "private", "sh", "-c",
                               kLogindScript, "tarnwick-logind", conf, kLogind, seed, states},
      Subprocess::Env{{"DBUS_SYSTEM_BUS_ADDRESS", systemAddress()},
                      {"SYSTEMD_LOG_TARGET", "console"},
                      {"SYSTEMD_LOG_COLOR", "0"}},
      SubprocessOptions{log, detail::serviceManagerVariables()});
  logind->closeStdin();

  system = openBus(systemAddress());
  const auto end = Clock::now() + kStartDeadline;
  switch (waitForName(system.get(), kLogindName, end, logind->exitFd())) {
    case Woke::done:
      return;
    case Woke::stopped:
      throw std::runtime_error("PrivateBuses: systemd-logind exited during startup (" +
                               statusText(logind->waitExit(kStopGrace)) + "); " + log + ":\n" +
                               logTail(log));
    case Woke::timedOut:
      break;
  }
  throw std::runtime_error("PrivateBuses: systemd-logind did not take " + std::string(kLogindName) +
                           " within " + std::to_string(kStartDeadline.count()) + " s; " + log +
                           ":\n" + logTail(log));
}

PrivateBuses::Impl::Impl(const PrivateBusesOptions& options) {
  if (options.session) {
    // Unique among this process's sessions, and only letters and digits, as logind wants.
    static int sessions = 0;
    sessionId = "tw" + std::to_string(::getpid()) + "n" + std::to_string(++sessions);
    scope.emplace(sessionId);
  }
  session.emplace(PrivateSessionBusOptions{.desktopSessionLimits = options.desktopSessionLimits});
  if (options.session) {
    // Waits in the scope for as long as the session lasts; its first line says it is in.
    leader.emplace(std::vector<std::string>{"sh", "-c", "echo $$ > \"$0\" && echo in && exec cat",
                                            scope->path() + "/cgroup.procs"});
    std::string line;
    if (!leader->waitForStdoutLine(line, kStartDeadline) || line != "in") {
      throw std::runtime_error("PrivateBuses: the session's leader did not start: " +
                               leader->stderrText());
    }
    seed = dir() / "logind-seed";
    writeSessionSeed(seed, sessionId, *options.session, leader->pid());
  }
  try {
    systemDaemon.emplace(dir(), "system", kSystemBusRules);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("PrivateBuses: ") + e.what());
  }
  systemEnv.emplace("DBUS_SYSTEM_BUS_ADDRESS", systemAddress());
  startLogind();
}

PrivateBuses::Impl::~Impl() {
  system.reset();
  // SIGTERM first so that logind exits cleanly, before the bus it is on; ~Subprocess SIGKILLs
  // whatever is left. Waiting can only fail in poll(); never let that escape here.
  try {
    if (logind) logind->terminate(kStopGrace);
  } catch (...) {
  }
}

std::optional<std::string> PrivateBuses::unavailableReason() {
  static const std::optional<std::string> reason = computeUnavailableReason();
  return reason;
}

std::optional<std::string> PrivateBuses::unavailableReason(const PrivateBusesOptions& options) {
  if (auto reason = unavailableReason()) return reason;
  if (!options.session) return std::nullopt;
  static const std::optional<std::string> reason = computeSessionUnavailableReason();
  return reason;
}

PrivateBuses::PrivateBuses() : PrivateBuses(PrivateBusesOptions{}) {}

PrivateBuses::PrivateBuses(const PrivateBusesOptions& options) {
  if (auto reason = unavailableReason(options))
    throw std::runtime_error("PrivateBuses cannot run here: " + *reason);
  impl_ = std::make_unique<Impl>(options);
}

PrivateBuses::~PrivateBuses() = default;

void PrivateBuses::restartLogind() {
  impl_->system.reset();
  impl_->logind->terminate(kStopGrace);
  impl_->logind.reset();
  impl_->startLogind();
}

const std::string& PrivateBuses::systemBusAddress() const { return impl_->systemAddress(); }
const std::string& PrivateBuses::sessionBusAddress() const {
  return impl_->session->sessionBusAddress();
}
pid_t PrivateBuses::logindPid() const { return impl_->logind->pid(); }
const std::string& PrivateBuses::directory() const { return impl_->dir().string(); }
PrivateSessionBus& PrivateBuses::sessionBus() { return *impl_->session; }
const std::string& PrivateBuses::sessionId() const { return impl_->sessionId; }

const std::string& PrivateBuses::sessionCgroup() const {
  static const std::string none;
  return impl_->scope ? impl_->scope->path() : none;
}

std::vector<std::string> PrivateBuses::inSession(std::vector<std::string> argv) const {
  if (!impl_->scope) throw std::logic_error("PrivateBuses: no seeded session");
  // sh -c SCRIPT PROCS ARGV...: $0 is the cgroup's procs file, "$@" the command.
  std::vector<std::string> command{"sh", "-c", "echo $$ > \"$0\" && exec \"$@\"",
                                   impl_->scope->path() + "/cgroup.procs"};
  command.insert(command.end(), std::make_move_iterator(argv.begin()),
                 std::make_move_iterator(argv.end()));
  return command;
}

std::vector<Inhibitor> PrivateBuses::listInhibitors() {
  BusError err;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_call_method(impl_->system.get(), kLogindName, kLogindPath,
                             "org.freedesktop.login1.Manager", "ListInhibitors", &err, &raw, "");
  Msg reply(raw);
  checkCall(r, err, "ListInhibitors");
  check(sd_bus_message_enter_container(raw, 'a', "(ssssuu)"), "read ListInhibitors reply");
  std::vector<Inhibitor> result;
  const char* what = nullptr;
  const char* who = nullptr;
  const char* why = nullptr;
  const char* mode = nullptr;
  std::uint32_t uid = 0;
  std::uint32_t pid = 0;
  while ((r = sd_bus_message_read(raw, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid)) > 0)
    result.push_back({what, who, why, mode, uid, pid});
  check(r, "read ListInhibitors entry");
  check(sd_bus_message_exit_container(raw), "read ListInhibitors reply");
  return result;
}

std::optional<LogindSession> PrivateBuses::sessionOf(pid_t pid) {
  sd_bus* bus = impl_->system.get();
  sd_bus_message* raw = nullptr;
  if (BusError byPid; sd_bus_call_method(bus, kLogindName, kLogindPath,
                                         "org.freedesktop.login1.Manager", "GetSessionByPID",
                                         &byPid, &raw, "u", static_cast<std::uint32_t>(pid)) < 0) {
    // logind 257 answers GetSessionByPID for a seeded session's leader alone. A process of the
    // session finds it through its cgroup, as sd_pid_get_session() reads it and as logind
    // resolves a caller's GetSession("auto"); logind then has to know that session.
    char* fromCgroup = nullptr;
    if (sd_pid_get_session(pid, &fromCgroup) < 0) return std::nullopt;
    const std::string id = fromCgroup;
    std::free(fromCgroup);  // NOLINT(*-no-malloc)
    BusError byId;
    if (sd_bus_call_method(bus, kLogindName, kLogindPath, "org.freedesktop.login1.Manager",
                           "GetSession", &byId, &raw, "s", id.c_str()) < 0) {
      return std::nullopt;  // org.freedesktop.login1.NoSuchSession
    }
  }
  Msg reply(raw);
  const char* object = nullptr;
  check(sd_bus_message_read(raw, "o", &object), "read GetSessionByPID reply");
  const std::string path = object;
  constexpr const char* kSession = "org.freedesktop.login1.Session";
  BusError err;

  LogindSession session;
  char* id = nullptr;
  checkCall(sd_bus_get_property_string(bus, kLogindName, path.c_str(), kSession, "Id", &err, &id),
            err, "Session.Id");
  session.id = id;
  std::free(id);  // NOLINT(*-no-malloc)
  raw = nullptr;
  checkCall(
      sd_bus_get_property(bus, kLogindName, path.c_str(), kSession, "Seat", &err, &raw, "(so)"),
      err, "Session.Seat");
  Msg seat(raw);
  const char* seatId = nullptr;
  check(sd_bus_message_read(raw, "(so)", &seatId, nullptr), "read Session.Seat");
  session.seat = seatId;
  int active = 0;
  checkCall(sd_bus_get_property_trivial(bus, kLogindName, path.c_str(), kSession, "Active", &err,
                                        'b', &active),
            err, "Session.Active");
  session.active = active != 0;
  return session;
}

bool PrivateBuses::waitForInhibitors(const std::function<bool(const std::vector<Inhibitor>&)>& pred,
                                     std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  sd_bus* bus = impl_->system.get();
  bool changed = false;
  Slot match =
      addMatch(bus,
               "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
               "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
               setFlag, &changed);
  for (;;) {
    // Cleared before asking: a signal that arrives while ListInhibitors is in flight is queued
    // and sets it again, which triggers one more check.
    changed = false;
    if (pred(listInhibitors())) return true;
    if (serveBusUntil(
            bus, [&] { return changed; }, end) != Woke::done)
      return false;
  }
}

bool PrivateBuses::waitForSessionName(const std::string& name, std::chrono::milliseconds deadline) {
  return impl_->session->waitForSessionName(name, deadline);
}

std::string PrivateBuses::waitForSessionNameOf(pid_t pid, const std::string& name,
                                               std::chrono::milliseconds deadline) {
  return impl_->session->waitForSessionNameOf(pid, name, deadline);
}

// ---- HeldInhibitor ----

namespace {

// Without a private bus in the environment systemd-inhibit would lock the machine's real logind.
std::vector<std::string> inhibitCommand(const std::string& what, const std::string& who,
                                        const std::string& why, const std::string& mode) {
  if (!std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))  // NOLINT(concurrency-mt-unsafe): main thread only
    throw std::logic_error(
        "HeldInhibitor: DBUS_SYSTEM_BUS_ADDRESS is not set; create a PrivateBuses first");
  return {"systemd-inhibit",
          "--what=" + what,
          "--who=" + who,
          "--why=" + why,
          "--mode=" + mode,
          "sh",
          "-c",
          "echo ready; exec cat"};
}

}  // namespace

HeldInhibitor::HeldInhibitor(const std::string& what, const std::string& who,
                             const std::string& why, const std::string& mode)
    : process_(inhibitCommand(what, who, why, mode)) {
  std::string line;
  if (process_.waitForStdoutLine(line, kStartDeadline) && line == "ready") return;
  process_.closeStdin();
  auto status = process_.waitExit(kStopGrace);
  throw std::runtime_error("HeldInhibitor: systemd-inhibit --what=" + what + " --who=" + who +
                           " --mode=" + mode + " did not take the lock (" + statusText(status) +
                           "): " + process_.stderrText());
}

HeldInhibitor::~HeldInhibitor() {
  try {
    release();
  } catch (...) {
  }  // ~Subprocess still kills and reaps
}

void HeldInhibitor::release() {
  if (process_.exitStatus()) return;
  process_.closeStdin();
  if (!process_.waitExit(kStopGrace)) process_.terminate(kStopGrace);
}

void HeldInhibitor::kill() {
  if (process_.exitStatus()) return;
  process_.signalGroup(SIGKILL);
  process_.waitExit(kStopGrace);
}

bool logindTakesWeakLocks() {
  static const bool takes = [] {
    try {
      HeldInhibitor probe("sleep", "Tarnwick tests", "whether logind takes weak locks",
                          "block-weak");
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }();
  return takes;
}

std::string programsLockMode(const std::string& what) {
  return what == "sleep" && logindTakesWeakLocks() ? "block-weak" : "block";
}

std::optional<std::string> cgroup2Root() {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPER
    std::istringstream fields(line);
    std::string id, parent, device, root, point, field;
    fields >> id >> parent >> device >> root >> point;
    while (fields >> field && field != "-") {
    }
    std::string type;
    fields >> type;
    if (type == "cgroup2" && root == "/") return point;
  }
  return std::nullopt;
}

}  // namespace tarnwick::testing
