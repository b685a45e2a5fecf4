// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/bus/event_loop.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>
#include <vector>

namespace tarnwick {
namespace {

TEST(AnEventLoop, RunsWorkPostedFromOtherThreadsOnItsOwnThreadInOrder) {
  auto loop = EventLoop::create();
  ASSERT_TRUE(loop) << loop.error().describe();
  EventLoop& l = **loop;

  const auto mainThread = std::this_thread::get_id();
  std::vector<int> ran;
  bool allOnMainThread = true;
  constexpr int kPosts = 1000;
  // The thread starts before run(), so some posts may arrive while the loop is not yet running;
  // these must be kept and run too.
  std::thread poster([&] {
    for (int i = 0; i < kPosts; ++i) {
      // No lock guards `ran`: only posted work touches it until run() returns.
      l.post([&, i] {
        allOnMainThread = allOnMainThread && std::this_thread::get_id() == mainThread;
        ran.push_back(i);
        // The last post, i = 999, supplies the 7 that run() returns.
        if (i == kPosts - 1) l.exit(7);
      });
    }
  });
  EXPECT_EQ(l.run(), 7);
  // Joined before the assertion below, whose early return would otherwise destroy a joinable
  // thread and terminate the process.
  poster.join();

  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kPosts));
  for (int i = 0; i < kPosts; ++i) EXPECT_EQ(ran[i], i);
  EXPECT_TRUE(allOnMainThread);
}

// The signal is raised from posted work, so it arrives while run() is dispatching; SIGTERM's
// default action would kill the test process instead of letting run() return 0.
TEST(AnEventLoop, EndsCleanlyOnATerminationSignal) {
  auto loop = EventLoop::create();
  ASSERT_TRUE(loop) << loop.error().describe();
  (*loop)->post([] { ASSERT_EQ(raise(SIGTERM), 0); });
  EXPECT_EQ((*loop)->run(), 0);
}

}  // namespace
}  // namespace tarnwick
