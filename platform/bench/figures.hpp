// SPDX-License-Identifier: GPL-3.0-or-later

// What the figure programs share: private bus clients, logind locks held by this process, and
// a process's CPU time.
#pragma once

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/tests/support/bus_loop.hpp"

namespace tarnwick::bench {

using Clock = std::chrono::steady_clock;

inline void check(int r, const char* what) {
  if (r < 0) throw std::runtime_error(std::string(what) + ": " + strerror(-r));
}

// Client connections to a bus by its address, as the tests make them.
using testing::connectBus;

// A logind lock, held until the descriptor closes.
class Lock {
 public:
  Lock() noexcept = default;
  explicit Lock(int fd) noexcept : fd_(fd) {}
  Lock(Lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Lock& operator=(Lock&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { reset(); }

  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A block lock of this process, held until the Lock is reset or destroyed.
inline Lock inhibit(sd_bus* bus, const std::string& what, const std::string& who) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                   "org.freedesktop.login1.Manager", "Inhibit", &error, &reply,
                                   "ssss", what.c_str(), who.c_str(), "benchmarking", "block");
  if (r < 0) {
    const std::string message = error.message != nullptr ? error.message : strerror(-r);
    sd_bus_error_free(&error);
    throw std::runtime_error("Inhibit: " + message);
  }
  int fd = -1;
  const int read = sd_bus_message_read_basic(reply, 'h', &fd);
  // The reply owns its descriptor: keep a duplicate past it.
  const int own = read < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 3);
  sd_bus_message_unref(reply);
  check(read, "read fd");
  if (own < 0) throw std::runtime_error(std::string("dup lock fd: ") + strerror(errno));
  return Lock(own);
}

// CPU time of the whole process (every thread, live or gone), in clock ticks.
inline std::uint64_t cpuTicks(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("unreadable /proc/PID/stat");
  std::istringstream fields(text.substr(close + 1));
  // Field 3 (state) comes first after the command name; utime and stime are fields 14 and 15.
  std::vector<std::string> tokens;
  for (std::string token; fields >> token && tokens.size() < 13;) tokens.push_back(token);
  if (tokens.size() < 13) throw std::runtime_error("short /proc/PID/stat");
  return std::stoull(tokens[11]) + std::stoull(tokens[12]);
}

inline double ticksToMs(std::uint64_t ticks) {
  return static_cast<double>(ticks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace tarnwick::bench
