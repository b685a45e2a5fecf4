// SPDX-License-Identifier: GPL-3.0-or-later

// A small HTTP server on 127.0.0.1 for tests, on a thread of its own: every request gets the
// answer the test has set, written as raw bytes, or no answer at all, or an answer without end.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {

class LoopbackHttpServer {
 public:
  enum class Mode { respond, silent, endless };

  // Listens on `port` of 127.0.0.1 (0: a free one). Throws std::system_error when it cannot.
  explicit LoopbackHttpServer(std::uint16_t port = 0);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string address(const std::string& path = "/feed") const;

  // The whole answer, status line and headers included.
  void respond(std::string raw);
  // A 200 answer with `body` and its Content-Length.
  void respondJson(const std::string& body);
  // Reads the request and never answers.
  void silent();
  // Answers 200 without a length, then sends bytes until the client goes away.
  void endless();
  [[nodiscard]] int requests() const { return requests_.load(); }

 private:
  void run();
  void serve(int client);

  int listener_ = -1;
  int stop_ = -1;  // an eventfd
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  Mode mode_ = Mode::respond;  // guarded by mutex_
  std::string answer_;         // guarded by mutex_
  std::vector<int> held_;      // silent connections, kept open; the server thread's only
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace tarnwick::testing
