// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/tests/support/private_session_bus.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/tests/support/bus_loop.hpp"

namespace tarnwick::testing {

namespace detail {

const std::vector<std::string>& serviceManagerVariables() {
  static const std::vector<std::string> variables = {
      "NOTIFY_SOCKET", "WATCHDOG_PID",   "WATCHDOG_USEC",  "LISTEN_PID",
      "LISTEN_FDS",    "LISTEN_FDNAMES", "JOURNAL_STREAM", "SYSTEMD_EXEC_PID"};
  return variables;
}

std::string logTail(const std::string& path, std::size_t maxBytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(no log at " + path + ")";
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (text.size() > maxBytes) text = "..." + text.substr(text.size() - maxBytes);
  return text.empty() ? "(log is empty)" : text;
}

std::string statusText(std::optional<int> status) {
  if (!status) return "still running";
  if (*status > 128) return "killed by signal " + std::to_string(*status - 128);
  return "exit status " + std::to_string(*status);
}

void writeTextFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

// NOLINTBEGIN(concurrency-mt-unsafe): the buses live on the test's main thread, and the variables
// must be real environment variables for sd-bus and for children to see them.
ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (::setenv(name_.c_str(), value.c_str(), 1) != 0)
    throw std::system_error(errno, std::generic_category(), "setenv " + name_);
}

ScopedEnv::~ScopedEnv() {
  if (previous_)
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}
// NOLINTEND(concurrency-mt-unsafe)

namespace {

using namespace std::chrono_literals;

// The configuration written where the daemon reads it, and the command that starts it on it:
// --print-address on our stdout pipe is the readiness signal, since dbus-daemon prints it only
// once it is listening; --nofork keeps it our child, so the pid we hold is the daemon's.
// No <user>, <fork> or <pidfile>, so the daemon stays our child, as whoever runs the test, and
// writes nothing outside the folder.
std::vector<std::string> daemonCommand(const TempFolder& folder, const std::string& type,
                                       const std::string& rules) {
  const std::string config = folder / (type + "-bus.conf");
  writeTextFile(config,
                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                "1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig>\n"
                "  <type>" +
                    type +
                    "</type>\n"
                    "  <listen>unix:path=" +
                    (folder / (type + "_bus_socket")) +
                    "</listen>\n"
                    "  <auth>EXTERNAL</auth>\n" +
                    rules + "</busconfig>\n");
  return {"dbus-daemon", "--nofork", "--config-file=" + config, "--print-address=1"};
}

}  // namespace

BusDaemon::BusDaemon(const TempFolder& folder, const std::string& type, const std::string& rules)
    : process_(daemonCommand(folder, type, rules), Subprocess::Env{},
               SubprocessOptions{folder / (type + "-bus.log"), serviceManagerVariables()}) {
  process_.closeStdin();
  if (process_.waitForStdoutLine(address_, kDaemonStartDeadline) && !address_.empty()) return;
  const std::string log = folder / (type + "-bus.log");
  throw std::runtime_error("the " + type + " bus dbus-daemon did not print its address within " +
                           std::to_string(kDaemonStartDeadline.count()) + " s (" +
                           statusText(process_.waitExit(0ms)) + "); " + log + ":\n" + logTail(log));
}

BusDaemon::~BusDaemon() {
  // SIGTERM first so that it exits cleanly; ~Subprocess SIGKILLs whatever is left. Waiting can
  // only fail in poll(); never let that escape here.
  try {
    process_.terminate(kDaemonStopGrace);
  } catch (...) {
  }
}

}  // namespace detail

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// No <servicedir>: nothing is bus-activated, so the machine's session services can never start
// on the test bus; every peer a test needs is one it started itself.
std::string sessionBusRules(bool desktopLimits) {
  // As Debian's /usr/share/dbus-1/session.conf sets them.
  const std::string limits = desktopLimits
                                 ? "  <limit name=\"max_incoming_bytes\">1000000000</limit>\n"
                                   "  <limit name=\"max_outgoing_bytes\">1000000000</limit>\n"
                                   "  <limit name=\"max_message_size\">1000000000</limit>\n"
                                   "  <limit name=\"max_replies_per_connection\">50000</limit>\n"
                                 : "";
  return limits +
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n";
}

std::optional<std::string> computeUnavailableReason() {
  if (!findExecutable("dbus-daemon")) return std::string("dbus-daemon not found in PATH");
  // Subprocess, which runs the daemon, needs pidfds.
  const detail::UniqueFd self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  if (!self)
    return std::string("pidfd_open is not available: ") + std::generic_category().message(errno);
  return std::nullopt;
}

}  // namespace

struct PrivateSessionBus::Impl {
  // Declaration order is teardown order in reverse: if the constructor throws halfway, whatever
  // was started is stopped, the variables restored and the folder removed. The system bus's
  // variable is set first, so that not even the session bus's start can reach the machine's.
  TempFolder folder{"tarnwick-buses"};
  std::string systemAddress = "unix:path=" + (folder / "no_system_bus_socket");
  detail::ScopedEnv systemEnv{"DBUS_SYSTEM_BUS_ADDRESS", systemAddress};
  detail::BusDaemon daemon;
  detail::ScopedEnv sessionEnv{"DBUS_SESSION_BUS_ADDRESS", daemon.address()};
  // The harness's own connection, opened on first use. A peer that hangs should fail the test
  // with a message well before the test runner's own timeout.
  UnflushedBus bus;

  explicit Impl(const PrivateSessionBusOptions& options)
      : daemon(folder, "session", sessionBusRules(options.desktopSessionLimits)) {}

  sd_bus* connection() {
    if (!bus) bus = connectBus<UnflushedBus>(daemon.address(), 10s);
    return bus.get();
  }
};

std::optional<std::string> PrivateSessionBus::unavailableReason() {
  static const std::optional<std::string> reason = computeUnavailableReason();
  return reason;
}

PrivateSessionBus::PrivateSessionBus() : PrivateSessionBus(PrivateSessionBusOptions{}) {}

PrivateSessionBus::PrivateSessionBus(const PrivateSessionBusOptions& options) {
  if (auto reason = unavailableReason())
    throw std::runtime_error("PrivateSessionBus cannot run here: " + *reason);
  impl_ = std::make_unique<Impl>(options);
}

PrivateSessionBus::~PrivateSessionBus() = default;

const std::string& PrivateSessionBus::sessionBusAddress() const { return impl_->daemon.address(); }
const std::string& PrivateSessionBus::systemBusAddress() const { return impl_->systemAddress; }
const std::string& PrivateSessionBus::directory() const { return impl_->folder.string(); }
const TempFolder& PrivateSessionBus::folder() const { return impl_->folder; }

bool PrivateSessionBus::waitForSessionName(const std::string& name,
                                           std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  return waitForName(impl_->connection(), name, end) == Woke::done;
}

std::string PrivateSessionBus::waitForSessionNameOf(pid_t pid, const std::string& name,
                                                    std::chrono::milliseconds deadline) {
  sd_bus* bus = impl_->connection();
  return waitForOwner(
      bus, name, [&](const std::string& owner) { return processBehind(bus, owner) == pid; },
      Clock::now() + deadline);
}

}  // namespace tarnwick::testing
