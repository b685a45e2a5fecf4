// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// Checking for updates on the user's request: the feed is fetched on a worker thread (libcurl,
// HTTPS with certificate checks, redirects to HTTPS only, a size limit and timeouts), judged
// on the main loop against this build's version, and the outcome handed on in words a user can
// read. Nothing is ever downloaded or run besides the feed itself.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "engine/error.hpp"
#include "platform/updates/update_feed.hpp"
#include "shell/ports.hpp"

namespace tarnwick {

struct FetchLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(10);
  std::chrono::milliseconds total = std::chrono::seconds(30);
  std::size_t maxSize = UpdateFeed::kMaxSize;
};

// Whether `address` may be fetched: https, or http to a loopback address (127.0.0.0/8, ::1,
// localhost), so that tests can serve a feed locally.
bool isFetchableFeedAddress(std::string_view address);

// Why a transfer that libcurl ended with `code` failed, in a user's words; none for a code
// that has no words of its own here.
std::optional<std::string> fetchFailureInWords(int code);

// The body of the feed at `address`, or why it could not be had, in a user's words. Stops early
// once `cancelled` is set. Blocking: for a worker thread.
Result<std::string> fetchFeed(const std::string& address, const FetchLimits& limits,
                              const std::atomic<bool>& cancelled);

struct UpdateCheckOutcome {
  enum class Kind { newer, current, failed };
  Kind kind = Kind::failed;
  std::string summary;  // one line
  std::string body;
  std::string page;  // for a newer version: its https page
};

// What a fetched feed means for a build of version `current`.
UpdateCheckOutcome judge(const Result<std::string>& fetched, const std::string& current);

// The updater behind "Check for Updates…". It can check once started, with a feed address
// (a build setting; empty: never), while no check runs.
class FeedUpdater final : public Updater {
 public:
  using Report = std::function<void(const UpdateCheckOutcome&)>;

  FeedUpdater(std::string feedAddress, std::string currentVersion, MainLoop& loop, Report report,
              FetchLimits limits = {});
  // Stops a check that runs (within about a second) and waits for its thread.
  ~FeedUpdater() override;
  FeedUpdater(const FeedUpdater&) = delete;
  FeedUpdater& operator=(const FeedUpdater&) = delete;

  void start() override { started_ = true; }
  [[nodiscard]] bool canCheckForUpdates() const override;
  void checkForUpdates() override;

 private:
  void finish(const Result<std::string>& fetched);

  std::string feedAddress_;
  std::string currentVersion_;
  MainLoop& loop_;
  Report report_;
  FetchLimits limits_;
  bool started_ = false;
  bool checking_ = false;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  // The main loop's closures hold this weakly: a result that comes after the updater ended is
  // dropped.
  std::shared_ptr<FeedUpdater*> self_ = std::make_shared<FeedUpdater*>(this);
  std::thread worker_;
};

}  // namespace tarnwick
