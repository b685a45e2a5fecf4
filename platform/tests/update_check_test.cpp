// SPDX-License-Identifier: GPL-3.0-or-later

// Checking for updates against a feed served on loopback by the test: what each answer means
// for the user, and the updater's can-check flag around a check.

#include "platform/updates/update_check.hpp"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tests/support/http_server.hpp"
#include "shell/tests/post_box.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttpServer;
using testing::PostBox;
using Kind = UpdateCheckOutcome::Kind;

// The total limit of 1 s is what ends a check on a server that never answers, and it lies well
// inside the 5 s that each failing case below is given. The size limit is the feed parser's own,
// so these fetches are held to the same size as the text that is parsed.
constexpr FetchLimits kQuick{.connect = 2s, .total = 1s, .maxSize = UpdateFeed::kMaxSize};

std::string feed(const std::string& version, const std::string& page = "https://example.org/r") {
  return R"({"version": ")" + version + R"(", "page": ")" + page + R"("})";
}

// Nothing ever sets `cancelled`, so the fetch ends by an answer, a failure or one of the limits in
// kQuick. judge() takes whatever came of it, failures included, so callers get an outcome in each
// case.
UpdateCheckOutcome check(const std::string& address, const std::string& current) {
  const std::atomic<bool> cancelled{false};
  return judge(fetchFeed(address, kQuick, cancelled), current);
}

// An older feed counts as current, so 0.9.9 offers no step back from 1.0.0, and numbers left out
// count as zero, which makes 1.0 equal to 1.0.0. A pre-release comes before its release:
// 1.1.0-beta.1 is newer than 1.0.0 but not than 1.1.0-beta.2, while 1.1.0 is newer than both.
TEST(UpdateCheck, ComparesTheFeedsVersionWithThisBuilds) {
  LoopbackHttpServer server;
  const struct {
    std::string feedVersion;
    std::string current;
    Kind kind;
  } cases[] = {
      {"1.4.0", "1.0.0", Kind::newer},        {"1.0.0", "1.0.0", Kind::current},
      {"1.0", "1.0.0", Kind::current},        {"0.9.9", "1.0.0", Kind::current},
      {"1.1.0-beta.1", "1.0.0", Kind::newer}, {"1.1.0-beta.1", "1.1.0-beta.2", Kind::current},
      {"1.1.0", "1.1.0-beta.2", Kind::newer},
  };
  for (const auto& c : cases) {
    // One server serves all the cases, so its answer has to be replaced before the check that
    // reads it.
    server.respondJson(feed(c.feedVersion));
    const auto outcome = check(server.address(), c.current);
    EXPECT_EQ(outcome.kind, c.kind)
        << c.feedVersion << " against " << c.current << ": " << outcome.body;
    if (c.kind == Kind::newer) {
      EXPECT_EQ(outcome.summary, "Tarnwick " + c.feedVersion + " is available");
      EXPECT_EQ(outcome.page, "https://example.org/r");
    } else {
      EXPECT_EQ(outcome.summary, "Tarnwick is up to date");
    }
  }
}

// The cases fail at different stages: the address is refused, the transfer breaks off, the status
// or redirect is not accepted, or the feed that arrived cannot be used. The user gets the same
// summary for all of them, and only the body tells them apart.
TEST(UpdateCheck, EndsEveryBadAnswerInAFailureThatSaysWhy) {
  LoopbackHttpServer server;
  // Each header passed in must end with its own CRLF, since Content-Length follows directly. The
  // length of 0 tells the client that the answer ends with the headers, so it does not wait for a
  // body.
  const auto http = [](const std::string& status, const std::string& headers) {
    return "HTTP/1.1 " + status + "\r\n" + headers +
           "Content-Length: 0\r\nConnection: close\r\n\r\n";
  };
  const struct {
    std::string name;
    // Run in the loop just before its check, not while the table is built, so that a case does not
    // overwrite the answer of another. Cases with an address of their own never reach the server
    // and leave it alone.
    std::function<void()> serve;
    std::string address;  // empty: the server's
    std::string says;
  } cases[] = {
      {"malformed", [&] { server.respondJson("{\"version\": "); }, "", "not valid"},
      {"no version", [&] { server.respondJson(R"({"page": "https://e.org"})"); }, "", "no version"},
      {"a number", [&] { server.respondJson(R"({"version": 2, "page": "https://e.org"})"); }, "",
       "no version"},
      {"absurd version", [&] { server.respondJson(feed("1.2.3.4.5.6.7.8.9.10")); }, "",
       "makes no sense"},
      {"no page", [&] { server.respondJson(R"({"version": "2.0"})"); }, "", "no page"},
      {"http page", [&] { server.respondJson(feed("2.0", "http://example.org/r")); }, "", "https"},
      {"huge", [&] { server.respondJson(std::string(std::size_t{200} * 1024, ' ') + feed("2.0")); },
       "", "too large"},
      {"endless", [&] { server.endless(); }, "", "too large"},
      {"silent", [&] { server.silent(); }, "", "did not answer in time"},
      {"not found", [&] { server.respond(http("404 Not Found", "")); }, "", "HTTP 404"},
      {"redirect to http",
       [&] { server.respond(http("302 Found", "Location: " + server.address("/other") + "\r\n")); },
       "", "not secure"},
      {"redirect to a file",
       [&] { server.respond(http("302 Found", "Location: file:///etc/passwd\r\n")); }, "",
       "not secure"},
      {"nobody listening", [] {}, "http://127.0.0.1:1/feed", "could not be reached"},
      {"plain http elsewhere", [] {}, "http://example.org/feed", "not a secure"},
      {"not an address", [] {}, "file:///etc/passwd", "not a secure"},
  };
  for (const auto& c : cases) {
    c.serve();
    // The steady clock is not moved by changes to the system time, which could otherwise spoil the
    // 5 s bound.
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = check(c.address.empty() ? server.address() : c.address, "1.0.0");
    EXPECT_EQ(outcome.kind, Kind::failed) << c.name;
    EXPECT_EQ(outcome.summary, "Could not check for updates") << c.name;
    EXPECT_NE(outcome.body.find(c.says), std::string::npos) << c.name << ": " << outcome.body;
    // A failure offers no page to open, even where the feed named one, as in the case with an http
    // page.
    EXPECT_TRUE(outcome.page.empty()) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name << " took too long";
  }
}

// The curl codes are passed in directly, without a transfer, so failures that a plain loopback
// server does not produce, such as an unverified certificate, are covered too.
TEST(FetchFailure, IsSaidInWordsThatFitWhatHappened) {
  const struct {
    CURLcode code;
    const char* says;
  } cases[] = {
      {CURLE_TOO_MANY_REDIRECTS, "redirected the check too many times"},
      {CURLE_UNSUPPORTED_PROTOCOL, "an address that is not secure"},
      {CURLE_OPERATION_TIMEDOUT, "did not answer in time"},
      {CURLE_COULDNT_CONNECT, "could not be reached"},
      {CURLE_PEER_FAILED_VERIFICATION, "identity could not be verified"},
      {CURLE_ABORTED_BY_CALLBACK, "stopped"},
  };
  for (const auto& c : cases) {
    const auto words = fetchFailureInWords(c.code);
    // An assertion rather than an expectation, because the next line dereferences the words.
    ASSERT_TRUE(words) << c.code;
    EXPECT_THAT(*words, ::testing::HasSubstr(c.says)) << c.code;
  }
  // A code without words of its own gives nothing instead of a vague phrase, so a caller has to be
  // ready for an empty result.
  EXPECT_EQ(fetchFailureInWords(CURLE_RECV_ERROR), std::nullopt);
}

// The outcome of a check comes back through the post box, and the flag is expected to stay false
// until the box has been run. This is why it can be tested between the two calls without racing
// the server's answer.
TEST(FeedUpdater, CanCheckOnceStartedWithAFeedAndNotWhileChecking) {
  LoopbackHttpServer server;
  PostBox loop;
  std::vector<UpdateCheckOutcome> reports;
  const auto report = [&](const UpdateCheckOutcome& outcome) { reports.push_back(outcome); };

  FeedUpdater withoutFeed("", "1.0.0", loop, report);
  withoutFeed.start();
  EXPECT_FALSE(withoutFeed.canCheckForUpdates());
  // A check that may not run is dropped silently: not even a failed outcome is reported.
  withoutFeed.checkForUpdates();
  EXPECT_TRUE(reports.empty());

  FeedUpdater updater(server.address(), "1.0.0", loop, report, kQuick);
  EXPECT_FALSE(updater.canCheckForUpdates()) << "not started";
  updater.start();
  EXPECT_TRUE(updater.canCheckForUpdates());

  // The answer is set before the check starts, as the request may go out at once.
  server.respondJson(feed("2.0.0"));
  updater.checkForUpdates();
  EXPECT_FALSE(updater.canCheckForUpdates()) << "a check runs";
  updater.checkForUpdates();  // does nothing while one runs
  ASSERT_TRUE(loop.runPosted());
  EXPECT_TRUE(updater.canCheckForUpdates());
  // Stops here if nothing was reported, since reports[0] would then read past the end of the
  // vector.
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports[0].kind, Kind::newer);
  // One request for two calls: the second was neither sent alongside the first nor sent after it.
  EXPECT_EQ(server.requests(), 1);
}

// The silent server and the 30 s limits leave the check nothing to end it soon but the updater's
// destructor. The server, the box and the counter are declared outside the inner block because
// they must outlive the updater that uses them.
TEST(FeedUpdater, EndsARunningCheckWhenItEnds) {
  LoopbackHttpServer server;
  server.silent();
  PostBox loop;
  int reports = 0;
  {
    FeedUpdater updater(
        server.address(), "1.0.0", loop, [&](const UpdateCheckOutcome&) { ++reports; },
        FetchLimits{.connect = 30s, .total = 30s});
    updater.start();
    updater.checkForUpdates();
  }
  // The check was stopped well before its 30 s; what it posted reaches nobody.
  loop.runPosted(1s);
  // Read only after the box has been run, so that a late report would have had its chance to be
  // counted.
  EXPECT_EQ(reports, 0);
}

}  // namespace
}  // namespace tarnwick
