// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/tests/support/user_manager.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/files.hpp"
#include "platform/tests/support/private_buses.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starts a private systemd user manager and drives it through systemd's own command-line tools.
// The constructor builds a cgroup, a set of folders and a few unit files, launches a shell that
// turns into the manager, and returns once the manager's name is on the bus. Scopes, services,
// stops and re-execution then run systemd-run or systemctl with the environment kept in Impl,
// whose runtime folder leads them to this manager. Teardown goes through the cgroup: killing it
// ends the manager and its units together, both in the destructor and when the constructor's wait
// fails.
constexpr auto kDeadline = 10s;

std::optional<std::string> systemdBinary() {
  return firstInstalled({"/usr/lib/systemd/systemd", "/lib/systemd/systemd"});
}

std::optional<std::string> computeUnavailableReason() {
  if (::geteuid() != 0) return std::string("a user manager of the tests' own needs root");
  if (!systemdBinary()) return std::string("systemd is not installed");
  for (const char* tool : {"unshare", "systemd-run", "systemctl"}) {
    if (!findExecutable(tool)) return std::string(tool) + " is not installed";
  }
  const auto root = cgroup2Root();
  if (!root) return std::string("no cgroup2 hierarchy is mounted");
  // Root passes the permission bits, so what this mainly catches is a hierarchy mounted read-only,
  // as in many containers.
  if (::access(root->c_str(), W_OK) != 0) {
    return "cannot create cgroups in " + *root + ": " + std::generic_category().message(errno);
  }
  return std::nullopt;
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // A failed open leaves the stream failed and the flush pushes out buffered text, so this one
  // test covers opening and writing.
  if (!out.flush()) throw std::runtime_error("UserManager: cannot write " + path);
}

bool populated(const std::string& cgroup) {
  std::ifstream events(cgroup + "/cgroup.events");
  // A cgroup.events that cannot be opened yields no lines and counts as empty, which ends the wait
  // in removeCgroup().
  for (std::string line; std::getline(events, line);) {
    if (line == "populated 1") return true;
  }
  return false;
}

// Kills every process of `cgroup` and below, waits until the kernel says it is empty, and removes
// it with the groups the manager made in it.
void removeCgroup(const std::string& cgroup) {
  // The temporary stream closes at the end of the statement, so the kill has been written before
  // the wait below begins.
  std::ofstream(cgroup + "/cgroup.kill") << "1";
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch >= 0) {
    ::inotify_add_watch(watch, (cgroup + "/cgroup.events").c_str(), IN_MODIFY);
    const auto end = Clock::now() + kDeadline;
    // The watch is set before the first check: a change between a check and the poll is already
    // queued and wakes the poll.
    while (populated(cgroup)) {
      // Rounded up, so 0.4 ms left still polls for 1 ms and 0 means that the deadline has passed.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
      pollfd ready{watch, POLLIN, 0};
      // On a timeout or an error the removal still goes on; rmdir then fails on groups that hold
      // processes, and that is ignored.
      if (left <= 0ms || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      alignas(inotify_event) char events[1024];
      // Emptied until the non-blocking read fails; events left unread would make the next poll
      // return at once and the loop spin.
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
    ::close(watch);
  }
  std::vector<std::string> folders;
  std::error_code ignored;
  for (std::filesystem::recursive_directory_iterator it(cgroup, ignored), end; it != end;
       it.increment(ignored)) {
    if (it->is_directory(ignored)) folders.push_back(it->path().string());
  }
  // The walk lists a folder before what is in it, and a cgroup with child groups cannot be
  // removed, so the list is taken backwards: a, a/b, c goes as c, a/b, a.
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    ::rmdir(folder->c_str());
  }
  ::rmdir(cgroup.c_str());
}

// Runs a systemctl or systemd-run of the manager's, to its end.
void runTool(std::vector<std::string> argv, const Subprocess::Env& env, const std::string& what) {
  Subprocess tool(std::move(argv), env);
  const auto status = tool.waitExit(kDeadline);
  // A tool still running at the deadline gives an empty status, which also differs from 0 and so
  // counts as a failure.
  if (status != 0) {
    throw std::runtime_error("UserManager: " + what + " failed: " + tool.stderrText());
  }
}

}  // namespace

// Members are destroyed in reverse order: the manager's process goes before the folder that holds
// its runtime directory and log.
struct UserManager::Impl {
  PrivateSessionBus& bus;
  TempFolder folder{"tarnwick-user-manager"};
  std::string runtime;
  std::string cgroup;
  std::string log;
  Subprocess::Env env;
  std::unique_ptr<Subprocess> manager;

  explicit Impl(PrivateSessionBus& sessionBus) : bus(sessionBus) {}

  std::string logTail() const {
    const std::string text = readFile(log);
    return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
  }

  // The manager's connection to the bus owns its name: the manager, not the bus's record of a
  // connection that is going.
  void waitForName() {
    if (bus.waitForSessionNameOf(manager->pid(), "org.freedesktop.systemd1", kDeadline).empty()) {
      throw std::runtime_error("UserManager: systemd --user did not join the bus:\n" + logTail());
    }
  }
};

std::optional<std::string> UserManager::unavailableReason() {
  // Kept for the life of the process: a later change, such as dropping root, does not alter the
  // answer.
  static const std::optional<std::string> reason = computeUnavailableReason();
  return reason;
}

UserManager::UserManager(PrivateSessionBus& bus) : impl_(std::make_unique<Impl>(bus)) {
  Impl& d = *impl_;
  const auto root = cgroup2Root();
  const auto systemd = systemdBinary();
  if (!root || !systemd) throw std::runtime_error("UserManager: " + *unavailableReason());
  // The pid keeps parallel test processes apart and the counter keeps managers of one process
  // apart: -4321-0, then -4321-1.
  static std::atomic<int> count{0};
  d.cgroup = *root + "/tarnwick-user-manager-" + std::to_string(::getpid()) + "-" +
             std::to_string(count++);
  if (::mkdir(d.cgroup.c_str(), 0755) != 0) {
    throw std::system_error(errno, std::generic_category(), "UserManager: mkdir " + d.cgroup);
  }

  d.runtime = d.folder / "run";
  const std::string units = d.folder / "units";
  const std::string none = d.folder / "generators";
  const std::string home = d.folder / "home";
  for (const auto& path : {d.runtime, units, none, home}) std::filesystem::create_directory(path);
  // The XDG convention wants the runtime directory open to its owner alone, while create_directory
  // leaves the mode to the umask.
  std::filesystem::permissions(d.runtime, std::filesystem::perms::owner_all);
  writeText(units + "/default.target",
            "[Unit]\nDescription=The tests' session\nWants=dbus.socket dbus.service\n");
  // What a service started in the manager waits for.
  writeText(units + "/basic.target", "[Unit]\nDescription=Basic System\n");
  // What the manager takes for the session bus: it calls on the bus named by
  // DBUS_SESSION_BUS_ADDRESS once these run, which is the test's.
  writeText(units + "/dbus.socket",
            "[Unit]\nDefaultDependencies=no\n[Socket]\nListenStream=%t/placeholder-bus\n");
  // The sleep keeps the service running for as long as the manager lives; DefaultDependencies=no
  // spares it the automatic dependency on basic.target.
  writeText(units + "/dbus.service",
            "[Unit]\nDefaultDependencies=no\n[Service]\nExecStart=/bin/sleep infinity\n");
  d.log = d.folder / "manager.log";
  d.env = {{"XDG_RUNTIME_DIR", d.runtime}, {"HOME", home}};

  // sh -c SCRIPT CGROUP SYSTEMD: in the cgroup before anything runs, then the manager itself
  // (unshare and sh exec it, so it has the Subprocess's pid).
  static const char* const kScript =
      "echo $$ > \"$1\"/cgroup.procs || exit 1\n"
      "mount -t cgroup2 cgroup2 /sys/fs/cgroup || exit 1\n"
      "mkdir -p /run/systemd && mount -t tmpfs -o mode=0755 tarnwick-run-systemd /run/systemd "
      "|| exit 1\n"
      "mkdir /run/systemd/system\n"
      "exec \"$2\" --user --log-target=console --log-level=info\n";
  // A copy, because d.env also goes to the tools later, and the unit and generator paths concern
  // the manager alone.
  Subprocess::Env env = d.env;
  env.emplace_back("SYSTEMD_UNIT_PATH", units);
  env.emplace_back("SYSTEMD_GENERATOR_PATH", none);
  env.emplace_back("SYSTEMD_ENVIRONMENT_GENERATOR_PATH", none);
  // The "sh" after the script is its $0, which makes the cgroup $1 and systemd $2. Private
  // propagation keeps the script's mounts out of the machine's namespace. The unset variables
  // would tell the manager that another service manager had started it.
  d.manager = std::make_unique<Subprocess>(
      std::vector<std::string>{"unshare", "-m", "--propagation", "private", "sh", "-c", kScript,
                               "sh", d.cgroup, *systemd},
      env,
      SubprocessOptions{.stderrFile = d.log,
                        .unsetEnv = {"NOTIFY_SOCKET", "MANAGERPID", "LISTEN_FDS", "LISTEN_PID"}});
  try {
    d.waitForName();
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the cgroup has to be removed
    // here.
    removeCgroup(d.cgroup);
    throw;
  }
}

// Runs before impl_ is destroyed, so the processes are gone by the time their folder goes.
UserManager::~UserManager() { removeCgroup(impl_->cgroup); }

pid_t UserManager::pid() const { return impl_->manager->pid(); }

const std::string& UserManager::runtimeDirectory() const { return impl_->runtime; }

std::unique_ptr<Subprocess> UserManager::runScope(const std::string& unit) {
  // With --scope, systemd-run executes the command itself after the scope has been made, so
  // "ready" proves that the scope exists. The cat then lives until its stdin closes.
  auto process = std::make_unique<Subprocess>(
      std::vector<std::string>{"systemd-run", "--user", "--scope", "--quiet", "--unit", unit, "--",
                               "sh", "-c", "echo ready; exec cat"},
      impl_->env);
  std::string line;
  if (!process->waitForStdoutLine(line, kDeadline) || line != "ready") {
    throw std::runtime_error("UserManager: the scope " + unit +
                             " did not start: " + process->stderrText());
  }
  return process;
}

void UserManager::startService(const std::string& unit) {
  runTool({"systemd-run", "--user", "--quiet", "--unit", unit, "--", "sleep", "infinity"},
          impl_->env, "starting " + unit);
}

void UserManager::stopUnit(const std::string& unit) {
  runTool({"systemctl", "--user", "stop", unit}, impl_->env, "stopping " + unit);
}

void UserManager::reexecute() {
  runTool({"systemctl", "--user", "daemon-reexec"}, impl_->env, "daemon-reexec");
  // Re-execution keeps the pid but gives up the bus name and takes it again, so the constructor's
  // wait serves here too.
  impl_->waitForName();
}

}  // namespace tarnwick::testing
