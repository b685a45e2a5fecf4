// SPDX-License-Identifier: GPL-3.0-or-later

// A child process for integration tests: its stdin/stdout/stderr are pipes owned by the test, and
// every wait has a deadline, so a hung child fails the test instead of hanging it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::testing {

namespace detail {

// The harness keeps its own fd owner so it does not depend on (or clash with) the product's.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace detail

// Full path of `name` as a Subprocess would run it (PATH search when it has no '/'), if any.
// Like Subprocess, it reads the environment: use both from the thread that owns it (the test's
// main thread), never while another thread calls setenv().
std::optional<std::string> findExecutable(const std::string& name);

struct SubprocessOptions {
  // Non-empty: the child's stderr is appended to this file instead of a pipe. Long-lived daemons
  // use it, because nobody drains their pipe between waits and a full pipe would block them.
  std::string stderrFile;
  // Removed from the child's environment (e.g. NOTIFY_SOCKET, so a daemon under test never talks
  // to the machine's service manager).
  std::vector<std::string> unsetEnv;
};

// Runs argv[0] (searched in PATH when it has no '/') with the current environment plus `env`
// (entries override existing ones). The child:
//  - gets only fds 0, 1 and 2 (every other fd of the test is closed at exec, CLOEXEC or not),
//  - starts with default signal dispositions and an empty signal mask (the product blocks
//    SIGTERM in its threads; a daemon inheriting that mask could not be stopped),
//  - leads its own process group, so signalGroup() also reaches its descendants; after a
//    group SIGKILL the destructor also reaps the orphaned descendants (the test process makes
//    itself a child subreaper for that),
//  - gets SIGKILL if the test process dies, so a crashed test leaves no daemons behind
//    (the parent-death signal is tied to the creating thread: create Subprocesses on a thread
//    that outlives them, e.g. the test's main thread).
// Throws std::runtime_error / std::system_error if the program cannot be started.
class Subprocess {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  explicit Subprocess(std::vector<std::string> argv, Env env = {}, SubprocessOptions options = {});
  ~Subprocess();  // SIGKILL to the process group and reap, if the child is still running
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  void closeStdin() noexcept { stdin_.reset(); }
  // Writes all of `text` to the child's stdin; false when it cannot (the child has gone, or its
  // stdin is closed). The child's going raises no SIGPIPE here.
  bool writeStdin(std::string_view text);

  // Next complete line of stdout (without '\n'). False on timeout or when stdout reached EOF
  // without another complete line.
  bool waitForStdoutLine(std::string& line, std::chrono::milliseconds deadline);

  // True once stderr has said `part` (before the call too); false at the deadline, or when stderr
  // reached EOF without it.
  bool waitForStderr(const std::string& part, std::chrono::milliseconds deadline);
  // Exit status (or 128 + signal number); nullopt on timeout. Keeps draining stdout/stderr
  // meanwhile so the child never blocks on a full pipe.
  std::optional<int> waitExit(std::chrono::milliseconds deadline);
  std::optional<int> exitStatus() const noexcept { return exit_; }

  // Sends to the child only; no-op once it has been reaped (the pid may belong to someone else).
  void signal(int sig);
  // Sends to the child's whole process group; no-op once the child has been reaped.
  void signalGroup(int sig);
  // SIGTERM, wait up to `grace`, then SIGKILL the group. Returns the exit status.
  int terminate(std::chrono::milliseconds grace);

  // Becomes readable when the child exits (its pidfd), for poll()ing alongside other events.
  int exitFd() const noexcept { return pidfd_.get(); }

  const std::string& stdoutText() const noexcept { return out_; }  // all collected so far
  const std::string& stderrText() const noexcept { return err_; }  // all collected so far

 private:
  bool reapIfExited();
  void reapBlocking();
  void reapGroup() noexcept;
  void readAvailable(detail::UniqueFd& fd, std::string& into);
  // Waits for pipe data, child exit, or the deadline; reads whatever arrived. False on timeout.
  bool pump(std::chrono::steady_clock::time_point end, bool watchExit);

  pid_t pid_ = -1;
  detail::UniqueFd pidfd_;
  detail::UniqueFd stdin_;
  detail::UniqueFd stdout_;
  detail::UniqueFd stderr_;
  std::string out_;
  std::string err_;
  std::size_t lineStart_ = 0;
  std::optional<int> exit_;
  bool groupKilled_ = false;
};

}  // namespace tarnwick::testing
