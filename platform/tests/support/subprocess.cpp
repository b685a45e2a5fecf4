// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/tests/support/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace tarnwick::testing {

namespace detail {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace detail

namespace {

using detail::UniqueFd;
using Clock = std::chrono::steady_clock;

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The child dup2()s its pipe ends onto 0/1/2; if a pipe end were itself 0..2 (the test closed its
// stdin, say) one dup2 could clobber another. Moving them above 2 rules that out.
UniqueFd aboveStdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throwErrno("fcntl(F_DUPFD_CLOEXEC)");
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe makePipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) throwErrno("pipe2");
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  return {aboveStdio(std::move(r)), aboveStdio(std::move(w))};
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throwErrno("fcntl(O_NONBLOCK)");
}

std::optional<std::string> findInPath(const std::string& name, const char* path) {
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::string dir = dirs.substr(start, colon - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = colon + 1;
  }
  return std::nullopt;
}

// Raw syscalls: glibc 2.36's <sys/pidfd.h> lacks extern "C", so its wrappers do not link from C++.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::string envName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// What the child reports through the status pipe when it fails before or at exec.
struct ChildFailure {
  int stage;
  int error;
};
enum Stage : int { kStageDeathSignal = 1, kStageDup = 2, kStageExec = 3 };

struct ChildSetup {
  const char* exe;
  char* const* argv;
  char* const* envp;
  int in, out, err, status;
  pid_t parent;
};

[[noreturn]] void reportAndExit(int status, Stage stage) noexcept {
  ChildFailure f{stage, errno};
  (void)!::write(status, &f, sizeof f);
  ::_exit(127);
}

// Runs between fork() and exec(): only async-signal-safe calls, no allocation, no exceptions.
[[noreturn]] void runChild(const ChildSetup& s) noexcept {
  // Handlers installed by the test process must not run here, and ignored signals would stay
  // ignored across exec (a daemon ignoring SIGTERM could not be stopped).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP)
      ::sigaction(sig, &dfl, nullptr);  // EINVAL for libc-reserved ones
  }

  // If the test process dies (crash, abort, Ctrl-C), its daemons must die with it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) reportAndExit(s.status, kStageDeathSignal);
  if (::getppid() != s.parent) ::_exit(127);  // the parent died before prctl took effect

  ::setpgid(0, 0);

  if (::dup2(s.in, 0) < 0 || ::dup2(s.out, 1) < 0 || ::dup2(s.err, 2) < 0)
    reportAndExit(s.status, kStageDup);

  // fds the test opened without O_CLOEXEC must not leak into the child (a leaked inhibitor lock
  // fd, for one, would keep the lock alive). Marking rather than closing keeps the status pipe
  // usable until exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit lim {};
    rlim_t max = (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
                     ? lim.rlim_cur
                     : 65536;
    for (rlim_t fd = 3; fd < max; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }

  sigset_t none;
  sigemptyset(&none);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the child has one thread
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::execve(s.exe, s.argv, s.envp);
  reportAndExit(s.status, kStageExec);
}

}  // namespace

std::optional<std::string> findExecutable(const std::string& name) {
  return findInPath(name, std::getenv("PATH"));  // NOLINT(concurrency-mt-unsafe): see the header
}

Subprocess::Subprocess(std::vector<std::string> argv, Env env, SubprocessOptions options) {
  if (argv.empty()) throw std::invalid_argument("Subprocess: empty argv");

  // Killing a process group orphans the grandchildren (systemd-inhibit's command, for one). As a
  // subreaper the test process inherits them and can reap them; otherwise they would go to PID 1,
  // which in many containers never reaps, and pile up as zombies.
  static const bool subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  (void)subreaper;

  // Everything the child needs is built before fork(): the child may not allocate.
  // The environment is read here and set by PrivateBuses, both from the test's main thread.
  std::vector<std::string> envStrings;
  auto replaced = [&](const std::string& name) {
    return std::any_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; }) ||
           std::find(options.unsetEnv.begin(), options.unsetEnv.end(), name) !=
               options.unsetEnv.end();
  };
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    if (!replaced(envName(entry))) envStrings.push_back(std::move(entry));
  }
  const char* pathValue = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
  for (const auto& [name, value] : env) {
    envStrings.push_back(name);
    envStrings.back().append("=").append(value);
    if (name == "PATH") pathValue = value.c_str();  // the child's PATH decides, as with execvp
  }
  const auto found = findInPath(argv[0], pathValue);
  if (!found) throw std::runtime_error("Subprocess: '" + argv[0] + "' not found or not executable");
  const std::string& exe = *found;

  std::vector<char*> argvPtrs;
  argvPtrs.reserve(argv.size() + 1);
  for (auto& a : argv) argvPtrs.push_back(a.data());
  argvPtrs.push_back(nullptr);
  std::vector<char*> envPtrs;
  envPtrs.reserve(envStrings.size() + 1);
  for (auto& e : envStrings) envPtrs.push_back(e.data());
  envPtrs.push_back(nullptr);

  Pipe in = makePipe();
  Pipe out = makePipe();
  Pipe err;
  if (options.stderrFile.empty()) {
    err = makePipe();
  } else {
    UniqueFd file(
        ::open(options.stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!file) throwErrno("Subprocess: cannot open " + options.stderrFile);
    err.write = aboveStdio(std::move(file));
  }
  Pipe status = makePipe();

  const ChildSetup setup{exe.c_str(),     argvPtrs.data(), envPtrs.data(),     in.read.get(),
                         out.write.get(), err.write.get(), status.write.get(), ::getpid()};

  // All signals stay blocked across fork() so no handler of the test can run in the child before
  // it has reset the dispositions.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  int forkErrno = errno;
  if (pid == 0) runChild(setup);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) throw std::system_error(forkErrno, std::generic_category(), "fork");
  pid_ = pid;

  in.read.reset();
  out.write.reset();
  err.write.reset();
  status.write.reset();

  // From here on a failure must not leave the child behind: the destructor will not run.
  try {
    pidfd_.reset(pidfdOpen(pid_));  // always O_CLOEXEC
    if (!pidfd_) throwErrno("pidfd_open");

    // EOF on the status pipe means exec succeeded (the pipe is CLOEXEC); data means it did not.
    ChildFailure failure{};
    ssize_t n;
    do n = ::read(status.read.get(), &failure, sizeof failure);
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof failure)) {
      reapBlocking();
      const char* stage = failure.stage == kStageExec  ? "exec"
                          : failure.stage == kStageDup ? "dup2"
                                                       : "prctl";
      throw std::system_error(failure.error, std::generic_category(),
                              std::string("Subprocess: ") + stage + " " + exe);
    }

    stdin_ = std::move(in.write);
    stdout_ = std::move(out.read);
    stderr_ = std::move(err.read);
    setNonBlocking(stdout_.get());
    if (stderr_) setNonBlocking(stderr_.get());
  } catch (...) {
    if (!exit_) {
      ::kill(pid_, SIGKILL);
      reapBlocking();
    }
    throw;
  }
}

Subprocess::~Subprocess() {
  if (pid_ <= 0) return;
  if (!exit_) {
    signalGroup(SIGKILL);
    reapBlocking();
  }
  if (groupKilled_) reapGroup();
}

void Subprocess::reapGroup() noexcept {
  // Every member got SIGKILL, so this blocks only until they are gone. Members whose parent died
  // have been reparented to us (subreaper); ECHILD means none of them is left to reap.
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(-pid_, &st, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return;
  }
}

void Subprocess::reapBlocking() {
  int st = 0;
  pid_t r;
  do r = ::waitpid(pid_, &st, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    exit_ = -1;  // reaped by someone else (e.g. a SIGCHLD handler); the status is lost
  } else {
    exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
}

bool Subprocess::reapIfExited() {
  if (exit_) return true;
  int st = 0;
  pid_t r;
  do r = ::waitpid(pid_, &st, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  if (r < 0) {
    exit_ = -1;
  } else {
    exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  return true;
}

void Subprocess::readAvailable(UniqueFd& fd, std::string& into) {
  std::array<char, 65536> buf;
  while (fd) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n > 0) {
      into.append(buf.data(), static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return;
    } else {
      fd.reset();  // EOF (or a broken pipe): nothing more will come
    }
  }
}

bool Subprocess::pump(Clock::time_point end, bool watchExit) {
  std::array<pollfd, 3> fds{};
  nfds_t n = 0;
  if (stdout_) fds[n++] = {stdout_.get(), POLLIN, 0};
  if (stderr_) fds[n++] = {stderr_.get(), POLLIN, 0};
  if (watchExit && !exit_) fds[n++] = {pidfd_.get(), POLLIN, 0};
  if (n == 0) return false;

  auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
  int timeout =
      static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
  int r = ::poll(fds.data(), n, timeout);
  if (r < 0) {
    if (errno == EINTR) return true;
    throwErrno("poll");
  }
  if (r == 0) return false;
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    if (fds[i].fd == stdout_.get())
      readAvailable(stdout_, out_);
    else if (fds[i].fd == stderr_.get())
      readAvailable(stderr_, err_);
  }
  return true;
}

bool Subprocess::writeStdin(std::string_view text) {
  if (!stdin_) return false;
  // SIGPIPE is held back while writing, and one the write raised taken before it is let through.
  sigset_t pipe;
  sigset_t before;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &before);
  bool written = true;
  while (!text.empty()) {
    const ssize_t n = ::write(stdin_.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      const timespec now{};
      while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
      }
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return written;
}

bool Subprocess::waitForStdoutLine(std::string& line, std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  for (;;) {
    if (auto nl = out_.find('\n', lineStart_); nl != std::string::npos) {
      line = out_.substr(lineStart_, nl - lineStart_);
      lineStart_ = nl + 1;
      return true;
    }
    if (!stdout_) return false;
    if (!pump(end, false)) return false;
  }
}

bool Subprocess::waitForStderr(const std::string& part, std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  for (;;) {
    if (err_.find(part) != std::string::npos) return true;
    if (!stderr_) return false;
    if (!pump(end, false)) return err_.find(part) != std::string::npos;
  }
}

std::optional<int> Subprocess::waitExit(std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  for (;;) {
    if (reapIfExited()) {
      // Whatever the child wrote before exiting is still in the pipes.
      readAvailable(stdout_, out_);
      readAvailable(stderr_, err_);
      return exit_;
    }
    if (!pump(end, true) && !reapIfExited()) return std::nullopt;
  }
}

void Subprocess::signal(int sig) {
  if (exit_) return;
  if (pidfdSendSignal(pidfd_.get(), sig) != 0 && errno != ESRCH) throwErrno("pidfd_send_signal");
}

void Subprocess::signalGroup(int sig) {
  // While the leader is unreaped its pid (the group id) cannot be reused, so this cannot hit a
  // stranger's group.
  if (exit_) return;
  if (::kill(-pid_, sig) == 0 && sig == SIGKILL) groupKilled_ = true;
}

int Subprocess::terminate(std::chrono::milliseconds grace) {
  if (exit_) return *exit_;
  signal(SIGTERM);
  if (auto status = waitExit(grace)) return *status;
  signalGroup(SIGKILL);
  reapBlocking();
  readAvailable(stdout_, out_);
  readAvailable(stderr_, err_);
  return *exit_;
}

}  // namespace tarnwick::testing
