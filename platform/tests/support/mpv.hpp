// SPDX-License-Identifier: GPL-3.0-or-later

// The real mpv with its MPRIS plugin, for the tests of what the program reads of a media player.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/tests/support/subprocess.hpp"

namespace tarnwick::testing {

// Where Debian puts mpv's MPRIS plugin (Debian 12 and 13), and where a multiarch build would.
inline std::optional<std::string> mprisPlugin() {
  for (const char* path :
       {"/usr/lib/mpv-mpris/mpris.so", "/usr/lib/x86_64-linux-gnu/mpv-mpris/mpris.so"}) {
    if (std::filesystem::exists(path)) return path;
  }
  return std::nullopt;
}

inline std::optional<std::string> mpvMissing() {
  if (!findExecutable("mpv")) return "mpv is not installed (Debian package mpv)";
  if (!mprisPlugin()) return "mpv's MPRIS plugin is not installed (Debian package mpv-mpris)";
  return std::nullopt;
}

// The real mpv, playing a tone it makes itself, without a sound card and without the user's
// configuration, with its MPRIS plugin and its input socket.
class Mpv {
 public:
  Mpv(const std::filesystem::path& folder, int number, std::vector<std::string> options = {})
      : socket_(folder / ("mpv-" + std::to_string(number) + ".socket")),
        process_(arguments(socket_, std::move(options)), {},
                 {.stderrFile = (folder / ("mpv-" + std::to_string(number) + ".log")).string(),
                  .unsetEnv = {}}) {}

  pid_t pid() const { return process_.pid(); }
  void kill() { process_.signalGroup(SIGKILL); }

  // Sends a command on mpv's input socket and waits for its answer.
  void command(const std::string& json) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const detail::UniqueFd owned(fd);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0)
        << socket_ << ": " << std::strerror(errno);
    const std::string line = json + "\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    pollfd ready{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "mpv did not answer " << json;
  }

 private:
  static std::vector<std::string> arguments(const std::filesystem::path& socket,
                                            std::vector<std::string> options) {
    std::vector<std::string> argv = {
        "mpv",        "--no-config", "--no-terminal", "--script=" + *mprisPlugin(),
        "--no-video", "--ao=null",   "--idle=no",     "--input-ipc-server=" + socket.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.emplace_back("av://lavfi:sine=frequency=440");
    return argv;
  }

  std::filesystem::path socket_;
  Subprocess process_;
};

}  // namespace tarnwick::testing
