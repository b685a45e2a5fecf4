// SPDX-License-Identifier: GPL-3.0-or-later

// What a desktop's power manager does with an idle machine, judged from the requests to sleep
// that reach logind (SleepRequests): it suspends once its idle time has passed with no input; it
// does not while something keeps the machine up; the person's own Suspend, asked for as the
// desktop's menu asks for it, is let through or not. For the desktop suites, whatever the
// desktop: each says how input is given to its screen and how its Suspend is asked for.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "platform/tests/support/sleep_requests.hpp"

namespace tarnwick::testing {

// The requests logind has seen since the `from`th, for failure messages.
inline std::string describeRequests(const SleepRequests& requests, std::size_t from) {
  std::string text;
  for (std::size_t i = from; i < requests.requests().size(); ++i) {
    text += requests.requests()[i].describe() + "; ";
  }
  return text.empty() ? "(none)" : text;
}

// After `input()`, the power manager (process `powerManager`) asks logind to suspend once its
// idle time `idle` has passed, not sooner, and logind lets the request through.
inline ::testing::AssertionResult suspendsWhenIdle(SleepRequests& requests,
                                                   const std::function<void()>& input,
                                                   std::chrono::seconds idle, pid_t powerManager) {
  using Clock = std::chrono::steady_clock;
  requests.serveFor(std::chrono::milliseconds(0));
  const std::size_t from = requests.requests().size();
  // Before the input: the idle time starts later than this, never sooner.
  const auto idleFrom = Clock::now();
  input();
  // Its idle timer's accuracy, and the way to logind, on two busy cores.
  const auto asked = requests.waitForAnswered(from, idle + std::chrono::seconds(15));
  if (!asked) {
    return ::testing::AssertionFailure()
           << "the power manager did not suspend the idle machine; logind saw "
           << describeRequests(requests, from);
  }
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - idleFrom);
  if (asked->pid != powerManager || after < idle - std::chrono::seconds(1) ||
      asked->refusedByInhibitor()) {
    return ::testing::AssertionFailure()
           << "expected the power manager's (pid " << powerManager << ") request, let through, "
           << idle.count() << " s after the last input; came after " << after.count()
           << " ms: " << asked->describe();
  }
  return ::testing::AssertionSuccess();
}

// After `input()`, nothing asks logind to sleep for twice the idle time `idle`.
inline ::testing::AssertionResult staysUpWhenIdle(SleepRequests& requests,
                                                  const std::function<void()>& input,
                                                  std::chrono::seconds idle) {
  requests.serveFor(std::chrono::milliseconds(0));
  input();
  const std::size_t from = requests.requests().size();
  requests.serveFor(2 * idle);
  if (requests.requests().size() == from) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the idle machine was asked to sleep within " << 2 * idle.count()
         << " s: " << describeRequests(requests, from);
}

// The person's own Suspend, asked for by `suspend()` as the desktop's menu asks for it, reaches
// logind from process `caller` and is let through (or, with `letThrough` false, refused for an
// inhibitor).
inline ::testing::AssertionResult ownSuspend(SleepRequests& requests,
                                             const std::function<void()>& suspend, pid_t caller,
                                             bool letThrough = true) {
  requests.serveFor(std::chrono::milliseconds(0));
  const std::size_t from = requests.requests().size();
  suspend();
  const auto own = requests.waitForAnswered(from, std::chrono::seconds(10));
  if (!own) {
    return ::testing::AssertionFailure()
           << "the Suspend never reached logind: " << describeRequests(requests, from);
  }
  if (own->pid != caller || own->refusedByInhibitor() == letThrough) {
    return ::testing::AssertionFailure()
           << "expected the Suspend of pid " << caller << " to be "
           << (letThrough ? "let through" : "refused") << ": " << own->describe();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tarnwick::testing
