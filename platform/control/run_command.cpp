// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/control/run_command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/display_text.hpp"
#include "engine/sleep_prevention_mode.hpp"
#include "platform/bus/sd_bus.hpp"
#include "platform/bus/unique_fd.hpp"
#include "platform/files/key_file_settings.hpp"
#include "shell/translation.hpp"

namespace tarnwick {
namespace {

constexpr int kCannotRun = 127;
constexpr std::uint64_t kCallTimeout = 5'000'000;  // µs

// The command, for signals that end this process rather than the command's.
volatile sig_atomic_t runningChild = 0;

void passOn(int signal) {
  if (runningChild > 0) (void)::kill(static_cast<pid_t>(runningChild), signal);
}

void said(std::FILE* err, const std::string& words) {
  (void)std::fprintf(err, "tarnwick: %s\n", words.c_str());
}

// The command's name as the person reads it: the last part of what they typed.
std::string shownName(const std::string& command) {
  const std::size_t slash = command.rfind('/');
  std::string name =
      displayText(slash == std::string::npos ? command : command.substr(slash + 1), 64);
  return name.empty() ? std::string(tr("a command")) : name;
}

// A logind lock of this process's own, in the mode the settings file chose, as the running
// program would take it: a sleep lock weak where logind has weak locks.
Result<UniqueFd> ownLock(const std::string& name) {
  KeyFileSettings settings(defaultSettingsPath());
  const SleepPreventionMode mode =
      SleepPreventionMode::fromRawValue(settings.stringForKey("mode").value_or(""))
          .value_or(SleepPreventionMode::idleSleep);
  auto bus = sd::openBus(sd::BusKind::system);
  if (!bus) return bus.error();
  const bool display = mode.prevents().displaySleep;
  const std::string why = "Running " + name;
  for (const char* strength : display ? std::vector<const char*>{"block"}
                                      : std::vector<const char*>{"block-weak", "block"}) {
    sd::BusError error;
    sd_bus_message* reply = nullptr;
    const int r =
        sd_bus_call_method(bus->get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                           display ? "idle" : "sleep", "Tarnwick", why.c_str(), strength);
    sd::Message kept(reply);
    if (r < 0) {
      Error failed = sd::busError(r, &error, "Inhibit");
      // logind before 257 has no weak locks, and says so about the mode.
      if (failed.name == SD_BUS_ERROR_INVALID_ARGS && std::string_view(strength) != "block") {
        continue;
      }
      return failed;
    }
    int fd = -1;
    if (int read = sd_bus_message_read(reply, "h", &fd); read < 0) {
      return errnoError(read, "reading logind's lock");
    }
    UniqueFd lock(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!lock) return errnoError(-errno, "keeping logind's lock");
    return lock;
  }
  return Error{-EINVAL, {}, "logind took no lock"};
}

}  // namespace

int runCommand(const std::vector<std::string>& command, std::FILE* err,
               const HoldByInstance& holdByInstance) {
  // exec wants writable words: copies of the command's own.
  std::vector<std::vector<char>> words;
  words.reserve(command.size());
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& word : command) {
    words.emplace_back(word.c_str(), word.c_str() + word.size() + 1);
    argv.push_back(words.back().data());
  }
  argv.push_back(nullptr);

  // Ctrl-C and Ctrl-\ reach the command, which shares the terminal: they are its to act on, and
  // this process waits for what it does. A request to end this process is passed on to it.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction forward {};
  forward.sa_handler = passOn;
  (void)::sigaction(SIGINT, &ignore, nullptr);
  (void)::sigaction(SIGQUIT, &ignore, nullptr);
  (void)::sigaction(SIGTERM, &forward, nullptr);
  (void)::sigaction(SIGHUP, &forward, nullptr);

  posix_spawnattr_t attributes;
  (void)posix_spawnattr_init(&attributes);
  sigset_t defaults;
  (void)sigemptyset(&defaults);
  for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) (void)sigaddset(&defaults, signal);
  sigset_t none;
  (void)sigemptyset(&none);
  (void)posix_spawnattr_setsigdefault(&attributes, &defaults);
  (void)posix_spawnattr_setsigmask(&attributes, &none);
  (void)posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, argv[0], nullptr, &attributes, argv.data(), environ);
  (void)posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    said(err, fill(tr("cannot run '%1$s': %2$s"),
                   {displayText(command[0], 200), std::strerror(spawned)}));
    return kCannotRun;
  }
  runningChild = child;

  // The command runs already; the computer is kept awake from a moment later on.
  const std::string name = shownName(command[0]);
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  UniqueFd lock;
  if (!pidfd || !holdByInstance || !holdByInstance(pidfd.get(), name)) {
    auto own = ownLock(name);
    if (own) {
      lock = std::move(*own);
    } else {
      said(err, fill(tr("cannot keep the computer awake while %1$s runs: %2$s"),
                     {name, own.error().describe()}));
    }
  }

  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      said(err, fill(tr("lost the command: %s"), {std::strerror(errno)}));
      return kCannotRun;
    }
  }
  runningChild = 0;
  lock.reset();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    // Ended as the command was, so that the shell that waits sees the same.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    (void)::sigaction(signal, &standard, nullptr);
    sigset_t only;
    (void)sigemptyset(&only);
    (void)sigaddset(&only, signal);
    (void)::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    (void)std::fflush(nullptr);
    (void)::raise(signal);
    return 128 + signal;
  }
  return kCannotRun;
}

}  // namespace tarnwick
