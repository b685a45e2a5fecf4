// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/control/processes.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <optional>
#include <sstream>

#include "engine/display_text.hpp"
#include "platform/bus/debug_log.hpp"
#include "shell/translation.hpp"

namespace tarnwick {
namespace {

// Turns a process number or a pidfd into a process checked to belong to this user, and reports on
// the event loop when a watched one ends. Both ways in meet in ownProcessOf(), which reads the
// number from the pidfd's own entry in /proc and then the owner from that process's status.
// ProcessWatches holds each pidfd with its event source under a key; when the process ends, the
// entry is removed first and the callback is then given the key.
constexpr std::size_t kLongestName = 64;

// The first number after `field` in a /proc text ("Pid:\t123"), if there is one.
std::optional<long long> numberAfter(const std::string& text, std::string_view field) {
  std::size_t at = 0;
  while (at < text.size()) {
    // The last line may lack a newline: find() then gives npos, which is cut to the text's size,
    // and the loop ends after that line.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    // The field must open the line, so "Pid:" does not match "PPid:" or "NSpid:". From "Uid:"
    // followed by 1000 and 0 the result is 1000, the first number, which is the real user.
    if (!line.starts_with(field)) continue;
    std::string_view rest = line.substr(field.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    long long value = 0;
    const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc() || ptr == rest.data()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// A file that cannot be opened gives an empty string, which callers see as a missing field or
// name.
std::string readSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str().substr(0, 8192);
}

// The process's real user, from /proc/PID/status.
std::optional<uid_t> ownerOf(pid_t pid) {
  const auto uid = numberAfter(readSmallFile("/proc/" + std::to_string(pid) + "/status"), "Uid:");
  if (!uid || *uid < 0) return std::nullopt;
  return static_cast<uid_t>(*uid);
}

Error refused(const std::string& why) { return Error{-EINVAL, {}, why}; }

}  // namespace

Result<UniqueFd> openOwnProcess(std::string_view text) {
  pid_t pid = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole text must be used up: "12x" parses as 12 but stops at the x and is refused.
  // from_chars accepts a minus sign, so the sign of the result is checked as well.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || pid <= 0 ||
      text.front() == '+') {
    return refused(fill(tr("'%s' is not a process number"), {displayText(text, 20)}));
  }
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    if (errno == ESRCH) return refused(fill(tr("no process %s runs"), {std::to_string(pid)}));
    return errnoError(-errno, "opening process " + std::to_string(pid));
  }
  if (::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC) < 0) return errnoError(-errno, "pidfd");
  // Checked through the open pidfd and not by number, so the answer is about the very process that
  // is returned, even if the number has been reused.
  if (auto own = ownProcessOf(pidfd.get()); !own) return own.error();
  return pidfd;
}

Result<pid_t> ownProcessOf(int pidfd) {
  // A pidfd's fdinfo names its process; -1 once it has ended and been waited for.
  const auto pid = numberAfter(readSmallFile("/proc/self/fdinfo/" + std::to_string(pidfd)), "Pid:");
  // Other kinds of descriptor have no Pid line. An ended process has one that reads -1, so it
  // passes here and is reported as ended by the next check.
  if (!pid) return refused(tr("that is not a process"));
  if (*pid <= 0 || *pid > INT_MAX) return refused(tr("the process has ended"));
  const auto owner = ownerOf(static_cast<pid_t>(*pid));
  // The process can also end between the two reads, and its status is then gone.
  if (!owner) return refused(tr("the process has ended"));
  if (*owner != ::getuid()) {
    return refused(fill(tr("process %s belongs to another user"), {std::to_string(*pid)}));
  }
  return static_cast<pid_t>(*pid);
}

std::string processName(pid_t pid) {
  std::string name = readSmallFile("/proc/" + std::to_string(pid) + "/comm");
  // The kernel ends comm with a newline, which is not part of the name.
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return displayText(name, kLongestName);
}

Status ProcessWatches::watch(UniqueFd pidfd, std::string key) {
  if (full()) return Error{-EMFILE, {}, "too many processes are watched already"};
  sd_event_source* source = nullptr;
  // A pidfd becomes readable when its process ends, so one that has already ended is reported on a
  // later turn of the loop. The source holds this object's address, so the object must not move.
  if (int r = sd_event_add_io(loop_, &source, pidfd.get(), EPOLLIN, &ProcessWatches::onEnded, this);
      r < 0) {
    return errnoError(r, "watching a process");
  }
  // The entry is made only once the source exists, so a failure above leaves the map as it was and
  // the pidfd closes with the parameter.
  Watched& watched = watched_[key];
  watched.pidfd = std::move(pidfd);
  watched.source.reset(source);
  // The key goes with the source, so that the callback finds its entry.
  (void)sd_event_source_set_description(source, key.c_str());
  debugLine([&] { return "watching a process for " + key; });
  return Ok{};
}

int ProcessWatches::onEnded(sd_event_source* source, int, std::uint32_t, void* userdata) {
  auto* self = static_cast<ProcessWatches*>(userdata);
  const char* description = nullptr;
  (void)sd_event_source_get_description(source, &description);
  // Copied before the erase, which drops the source and may free its description with it.
  const std::string key = description != nullptr ? description : "";
  // Gone before the one who is told runs: it may watch again under the same key.
  self->watched_.erase(key);
  debugLine([&] { return "a watched process ended: " + key; });
  if (self->ended_) self->ended_(key);
  return 0;
}

}  // namespace tarnwick
