// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/tests/support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace tarnwick::testing {
namespace {

// Serves connections one at a time on a background thread. run() sleeps in poll() on the listening
// socket and an eventfd, and serve() reads one request and acts on the mode set at that moment.
// The test's thread may change the mode or the answer meanwhile, since both change hands under
// mutex_. The destructor signals the eventfd and joins the thread before it closes any descriptor.
void check(int r, const char* what) {
  if (r < 0) throw std::system_error(errno, std::generic_category(), what);
}

// send() may take only part of the bytes, so the rest is offered again until all are gone.
// MSG_NOSIGNAL turns a vanished client into a false return; without it SIGPIPE could end the test
// process.
bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(std::uint16_t port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listener_, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  check(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), "bind");
  check(::listen(listener_, 16), "listen");
  // With port 0 the kernel picks the port at bind(), so the real number has to be read back for
  // address().
  socklen_t size = sizeof address;
  check(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size), "getsockname");
  port_ = ntohs(address.sin_port);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  check(stop_, "eventfd");
  // Started last, because run() uses both descriptors at once.
  thread_ = std::thread([this] { run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // An eventfd takes writes of eight bytes, hence the 64-bit value.
  const std::uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  thread_.join();
  for (const int fd : held_) ::close(fd);
  ::close(stop_);
  ::close(listener_);
}

std::string LoopbackHttpServer::address(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackHttpServer::respond(std::string raw) {
  std::lock_guard lock(mutex_);
  mode_ = Mode::respond;
  answer_ = std::move(raw);
}

void LoopbackHttpServer::respondJson(const std::string& body) {
  respond("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

void LoopbackHttpServer::silent() {
  std::lock_guard lock(mutex_);
  mode_ = Mode::silent;
}

void LoopbackHttpServer::endless() {
  std::lock_guard lock(mutex_);
  mode_ = Mode::endless;
}

void LoopbackHttpServer::run() {
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{listener_, POLLIN, 0}, pollfd{stop_, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so a stop wins over a connection that is waiting too.
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) serve(client);
  }
}

void LoopbackHttpServer::serve(int client) {
  // The request, up to the blank line that ends its headers.
  std::string request;
  std::array<char, 4096> buffer{};
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    request.append(buffer.data(), static_cast<std::size_t>(n));
  }
  // Counted before the answer goes out, so a client holding its answer is already in requests().
  ++requests_;
  Mode mode;
  std::string answer;
  {
    // Copied so that the lock is not held while sending, which can block.
    std::lock_guard lock(mutex_);
    mode = mode_;
    answer = answer_;
  }
  switch (mode) {
    case Mode::respond:
      (void)sendAll(client, answer);
      break;
    case Mode::silent:
      held_.push_back(client);
      // Skips the close below: closing would show the client an end of stream instead of silence.
      return;
    case Mode::endless: {
      if (sendAll(client, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n")) {
        const std::string chunk(16384, ' ');
        while (sendAll(client, chunk)) {
        }
      }
      break;
    }
  }
  ::close(client);
}

}  // namespace tarnwick::testing
