// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/tests/support/desktop_session.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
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

// The constructor starts the daemon by this full path, so unavailableReason looks for exactly the
// file that will run.
constexpr const char* kDconfService = "/usr/libexec/dconf-service";

// Keeps the end, where a failing daemon's last words are. The cut counts bytes: 3500 of them
// become "..." and the last 3000, while a text of exactly 3000 comes back whole.
std::string tail(const std::string& text, std::size_t size = 3000) {
  return text.size() > size ? "..." + text.substr(text.size() - size) : text;
}

}  // namespace

std::optional<std::string> DesktopSession::unavailableReason() {
  for (const char* program : {"gsettings", kDconfService}) {
    if (!findExecutable(program)) {
      return std::string(program) + " is not installed (Debian: libglib2.0-bin, dconf-service)";
    }
  }
  return std::nullopt;
}

// The order matters: the folders exist before any program is told of them, and env_ is complete
// before start(), which copies it. If the daemon does not come up, fail() throws and the
// destructor does not run; daemons_ is still destroyed as a member, and its Subprocess with it.
DesktopSession::DesktopSession(PrivateBuses& buses, const std::string& directory,
                               const std::string& display)
    : buses_(buses), directory_(directory) {
  namespace fs = std::filesystem;
  for (const char* folder : {"config", "cache", "data/applications", "runtime", "home"}) {
    fs::create_directories(fs::path(directory) / folder);
  }
  // The XDG base directory rules want the runtime directory open to its owner alone, whatever the
  // umask left.
  fs::permissions(fs::path(directory) / "runtime", fs::perms::owner_all);
  env_ = {{"DISPLAY", display},
          {"DBUS_SESSION_BUS_ADDRESS", buses.sessionBusAddress()},
          {"DBUS_SYSTEM_BUS_ADDRESS", buses.systemBusAddress()},
          {"HOME", directory + "/home"},
          {"XDG_CONFIG_HOME", directory + "/config"},
          {"XDG_CACHE_HOME", directory + "/cache"},
          {"XDG_DATA_HOME", directory + "/data"},
          {"XDG_RUNTIME_DIR", directory + "/runtime"},
          {"LANG", "C.UTF-8"},
          {"NO_AT_BRIDGE", "1"},
          {"GTK_A11Y", "none"}};
  // The session bus activates nothing: the settings' writer is started here.
  Subprocess& dconf = start("dconf-service", {kDconfService});
  // Passing the process ends the wait as soon as it exits, rather than at the deadline.
  if (!waitForSessionName("ca.desrt.dconf", &dconf)) fail("dconf-service did not start");
}

// Stops the daemons in reverse order of start, so dconf-service, started first, outlasts those
// that may still use settings.
DesktopSession::~DesktopSession() {
  // The whole group of each: a session manager's children (a power manager it started, say)
  // are in it. Whatever is left at the end gets SIGKILL from the Subprocess.
  while (!daemons_.empty()) {
    try {
      daemons_.back().process->signalGroup(SIGTERM);
      (void)daemons_.back().process->waitExit(3s);
    } catch (...) {
    }
    // Outside the try, so the loop moves on to the next daemon even when signalling this one
    // threw.
    daemons_.pop_back();
  }
}

// Overwrites in place, so a name already in env_ is not listed twice. Only programs started
// afterwards see the change; running ones keep the copy they got.
void DesktopSession::setEnv(const std::string& name, const std::string& value) {
  for (auto& [key, current] : env_) {
    if (key == name) {
      current = value;
      return;
    }
  }
  env_.emplace_back(name, value);
}

// The shell wrapper takes the program as $0 and its arguments as "$@": {"cinnamon", "--replace"}
// runs as sh -c '...' cinnamon --replace. Because of the exec the program replaces the shell and
// keeps its pid, so the returned Subprocess's pid() is the daemon's own. `name` also picks the log
// file that log() and waitForLog() read.
Subprocess& DesktopSession::start(const std::string& name, std::vector<std::string> argv,
                                  const Subprocess::Env& extra) {
  // A copy, so `extra` reaches this daemon alone.
  Subprocess::Env env = env_;
  env.insert(env.end(), extra.begin(), extra.end());
  // Nobody reads a daemon's stdout, where GLib writes debug messages: into its log with the rest.
  argv.insert(argv.begin(), {"sh", "-c", "exec \"$0\" \"$@\" >&2"});
  // SESSION_MANAGER would lead the session's programs to the test's own session, if it has one.
  auto process = std::make_unique<Subprocess>(
      std::move(argv), std::move(env),
      SubprocessOptions{directory_ + "/" + name + ".log", {"SESSION_MANAGER"}});
  process->closeStdin();
  daemons_.push_back(Daemon{name, std::move(process)});
  // The reference stays valid as daemons_ grows, since the vector moves the pointers and not the
  // Subprocess objects. It ends with the session.
  return *daemons_.back().process;
}

void DesktopSession::run(std::vector<std::string> argv) {
  // Copied before argv is moved from, for the message below.
  const std::string what = argv.front();
  Subprocess program(std::move(argv), env_, SubprocessOptions{{}, {"SESSION_MANAGER"}});
  program.closeStdin();
  const auto status = program.waitExit(10s);
  // No status, meaning still running after 10 s, also compares unequal to 0, so a timeout fails
  // like a bad exit.
  if (status != 0) fail(what + " failed: " + program.stderrText());
}

// `value` is GVariant text, so a string carries its own quotes ("'suspend'") and a typed number
// its type ("uint32 0").
void DesktopSession::setSetting(const std::string& schema, const std::string& key,
                                const std::string& value) {
  run({"gsettings", "set", schema, key, value});
}

bool DesktopSession::waitForSessionName(const std::string& name, Subprocess* watched,
                                        std::chrono::milliseconds deadline) {
  return waitForName(buses_.sessionBusAddress(), name, watched, deadline);
}

bool DesktopSession::waitForSystemName(const std::string& name, Subprocess* watched,
                                       std::chrono::milliseconds deadline) {
  return waitForName(buses_.systemBusAddress(), name, watched, deadline);
}

// False covers both the deadline and an early exit of `watched`. A failing bus throws with the
// logs, through fail(). A malformed name raises std::invalid_argument, a logic_error, which passes
// this catch.
bool DesktopSession::waitForName(const std::string& address, const std::string& name,
                                 Subprocess* watched, std::chrono::milliseconds deadline) {
  try {
    // Qualified, because the member of the same name hides the namespace's function; -1 means no
    // process to watch.
    return tarnwick::testing::waitForName(address, name, deadline,
                                          watched != nullptr ? watched->exitFd() : -1);
  } catch (const std::runtime_error& e) {
    fail("waiting for " + name + ": " + e.what());
  }
}

std::string DesktopSession::log(const std::string& name) const {
  return readFile(directory_ + "/" + name + ".log");
}

// Rereads the whole log after each change and hands it to `pred`, so `pred` must judge the full
// text, not just what is new. The daemon must have been started already: without its log file the
// watch cannot be added and std::system_error is thrown.
bool DesktopSession::waitForLog(const std::string& name,
                                const std::function<bool(const std::string&)>& pred,
                                std::chrono::milliseconds deadline) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
  const struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const std::string path = directory_ + "/" + name + ".log";
  // Set before the first read of the log, so a line written between that read and the poll leaves
  // an event and is not missed.
  if (::inotify_add_watch(fd, path.c_str(), IN_MODIFY) < 0) {
    throw std::system_error(errno, std::generic_category(), "inotify_add_watch " + path);
  }
  const auto end = Clock::now() + deadline;
  for (;;) {
    if (pred(log(name))) return true;
    // Rounded up: 0.4 ms left becomes 1 ms, where truncating to 0 would give up before the
    // deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left <= 0ms || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
      // One last look, for text that came in as the time ran out.
      return pred(log(name));
    }
    alignas(inotify_event) char events[4096];
    // Empties the queue, or the next poll would return at once for old events. Their content does
    // not matter. The descriptor is non-blocking, so the read fails once nothing is left, and also
    // when a signal interrupted the poll.
    while (::read(fd, events, sizeof events) > 0) {
    }
  }
}

std::string DesktopSession::logs() const {
  std::string text;
  for (const Daemon& daemon : daemons_) {
    // A daemon that has ended says how; one that still runs says nothing more.
    const auto ended = daemon.process->waitExit(std::chrono::milliseconds(0));
    text += "--- " + daemon.name + (ended ? " (" + detail::statusText(ended) + ")" : "") + ":\n" +
            tail(log(daemon.name)) + "\n";
  }
  return text;
}

// Always throws, which is why waitForName needs no return after calling it. The logs are read at
// this moment, so they show the daemons as the step failed.
void DesktopSession::fail(const std::string& what) const {
  throw std::runtime_error(what + "\n" + logs());
}

}  // namespace tarnwick::testing
