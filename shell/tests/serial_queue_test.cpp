/*
 * Checks the promises that users of SerialQueue rely on: closures run one after another on a
 * single worker thread, delayed ones not before their time, and destruction drops what is still
 * pending. The tests wait on a promise that a closure fulfils, with ten seconds as the limit for a
 * failure rather than an expected duration.
 */
#include "shell/serial_queue.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <thread>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// `order` and `threads` need no lock: only the worker writes them, and this thread reads them
// after the promise, which the last closure fulfils.
TEST(ASerialQueue, RunsClosuresInOrderOnOneOtherThread) {
  SerialQueue queue("test");
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::promise<void> done;
  for (int i = 0; i < 100; ++i) {
    queue.async([&, i] {
      order.push_back(i);
      threads.insert(std::this_thread::get_id());
    });
  }
  queue.async([&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(order.size(), 100U);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  ASSERT_EQ(threads.size(), 1U);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST(ASerialQueue, RunsDelayedClosuresWhenTheyFallDue) {
  SerialQueue queue("test");
  std::vector<std::string> order;
  std::promise<void> done;
  // Taken before the closure is queued, so the measured span cannot come out shorter than the
  // delay.
  const auto start = SerialQueue::Clock::now();
  SerialQueue::Clock::time_point ranLater;
  queue.asyncAfter(50ms, [&] {
    order.emplace_back("later");
    ranLater = SerialQueue::Clock::now();
    done.set_value();
  });
  queue.async([&] { order.emplace_back("now"); });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{"now", "later"}));
  EXPECT_GE(ranLater - start, 50ms);
}

TEST(ASerialQueue, DropsPendingWorkWhenDestroyed) {
  bool ran = false;
  {
    SerialQueue queue("test");
    // The hour is far beyond any test run: a destructor that waited for the closure to fall due
    // would hang here.
    queue.asyncAfter(1h, [&] { ran = true; });
  }
  EXPECT_FALSE(ran);
}

TEST(ASerialQueue, MayEndWithTheLastReferenceThatOneOfItsClosuresHeld) {
  // An owner of the queue kept alive only by a closure on that queue: letting the closure go
  // destroys the queue on its own worker thread.
  struct Owner {
    SerialQueue queue{"owned"};
    std::promise<void>* destroyed = nullptr;
    ~Owner() { destroyed->set_value(); }
  };
  std::promise<void> destroyed;
  std::promise<void> go;
  auto owner = std::make_shared<Owner>();
  owner->destroyed = &destroyed;
  // Holds the worker until `go`, so the closure surely still has its reference when the test gives
  // up its own. The last one is then released on the worker thread.
  owner->queue.async([owner, started = go.get_future().share()] { started.wait(); });
  owner.reset();
  go.set_value();
  EXPECT_EQ(destroyed.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace tarnwick
