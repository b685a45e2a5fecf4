// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/power_assertion_manager.hpp"

namespace tarnwick::testing {

// Records every call in one journal, so tests can check the order of effects across services.
struct Journal {
  std::vector<std::string> entries;
};

// What an inhibition prevents, in a word or two: "display", "system", "display system".
inline std::string describe(Prevents prevents) {
  std::string words;
  if (prevents.displaySleep) words = "display";
  if (prevents.systemSleep) words += words.empty() ? "system" : " system";
  return words.empty() ? "nothing" : words;
}

// Answers each creation at once, or, with holdAnswers, when the test says so.
class FakeAssertionService final : public AssertionService {
 public:
  explicit FakeAssertionService(Journal& journal) : journal_(journal) {}

  void create(Prevents prevents, std::string_view reason, Created created) override {
    journal_.entries.push_back("create " + describe(prevents) + " " + std::string(reason));
    Request request{prevents, std::string(reason), std::move(created)};
    if (holdAnswers) {
      waiting.push_back(std::move(request));
      return;
    }
    answer(request);
  }
  Status release(AssertionId id) override {
    journal_.entries.push_back("release " + std::to_string(id));
    held.erase(id);
    if (failRelease) return Error{-EIO, {}, "release"};
    return Ok{};
  }
  // Answers the oldest creation that waits, as failCreate says; false when none waits.
  bool answerNext() {
    if (waiting.empty()) return false;
    Request request = std::move(waiting.front());
    waiting.pop_front();
    answer(request);
    return true;
  }

  struct Request {
    Prevents prevents;
    std::string reason;
    Created created;
  };
  bool failCreate = false;
  bool failRelease = false;
  bool holdAnswers = false;
  AssertionId nextId = 7;
  std::set<AssertionId> held;
  // Each lock ever created: what it prevents and its reason.
  std::map<AssertionId, std::pair<Prevents, std::string>> created;
  std::deque<Request> waiting;

 private:
  void answer(const Request& request) {
    if (failCreate) {
      request.created(Error{-EACCES, "org.freedesktop.DBus.Error.AccessDenied", "Inhibit"});
      return;
    }
    const AssertionId id = nextId++;
    held.insert(id);
    created.emplace(id, std::pair(request.prevents, request.reason));
    request.created(id);
  }

  Journal& journal_;
};

// Keeps the work it is given until the test fires it, or until the test's clock reaches its
// delay; records each delay.
class FakeTimer final : public Timer {
 public:
  void start(std::chrono::milliseconds delay, std::function<void()> work) override {
    delays.push_back(delay);
    due_ = now_ + delay;
    work_ = std::move(work);
  }
  void stop() override { work_ = nullptr; }
  [[nodiscard]] bool running() const { return static_cast<bool>(work_); }
  // Runs the waiting work; false when none waits.
  bool fire() {
    if (!work_) return false;
    std::function<void()> work = std::move(work_);
    work_ = nullptr;
    work();
    return true;
  }
  // Moves the test's clock on, running the waiting work when it falls due.
  void advance(std::chrono::milliseconds by) {
    now_ += by;
    if (work_ && due_ <= now_) fire();
  }
  std::vector<std::chrono::milliseconds> delays;

 private:
  std::function<void()> work_;
  std::chrono::milliseconds now_{0};
  std::chrono::milliseconds due_{0};
};

class FakeLog final : public Log {
 public:
  explicit FakeLog(Journal& journal) : journal_(journal) {}
  void progress(std::string_view line) override {
    journal_.entries.push_back("stdout " + std::string(line));
  }
  void diagnostic(std::string_view line) override { diagnostics.emplace_back(line); }
  std::vector<std::string> diagnostics;

 private:
  Journal& journal_;
};

class NamedApplication final : public RunningApplication {
 public:
  explicit NamedApplication(std::optional<std::string> name, std::optional<std::string> icon = {},
                            ActivationPolicy policy = ActivationPolicy::regular)
      : name_(std::move(name)), icon_(std::move(icon)), policy_(policy) {}
  std::optional<std::string> localizedName() const override { return name_; }
  std::optional<std::string> icon() const override { return icon_; }
  ActivationPolicy activationPolicy() const override { return policy_; }
  void activate(std::string_view activationToken) override {
    ++activations;
    tokens.emplace_back(activationToken);
  }

  int activations = 0;
  std::vector<std::string> tokens;  // passed on with each activation, "" for none

 private:
  std::optional<std::string> name_;
  std::optional<std::string> icon_;
  ActivationPolicy policy_;
};

// Applications by pid and by desktop id; counts lookups.
class FakeApplications final : public ApplicationLookup {
 public:
  std::shared_ptr<RunningApplication> runningApplication(std::int32_t pid) const override {
    ++lookups;
    auto it = apps.find(pid);
    return it == apps.end() ? nullptr : it->second;
  }
  std::shared_ptr<RunningApplication> applicationWithDesktopId(
      std::string_view desktopId) const override {
    ++lookups;
    auto it = byDesktopId.find(std::string(desktopId));
    return it == byDesktopId.end() ? nullptr : it->second;
  }
  std::map<std::int32_t, std::shared_ptr<RunningApplication>> apps;
  std::map<std::string, std::shared_ptr<RunningApplication>> byDesktopId;
  mutable int lookups = 0;
};

// Case-insensitive ASCII order; "é" written decomposed counts as the composed form.
class AsciiCollator final : public Collator {
 public:
  int compare(const std::string& a, const std::string& b) const override {
    return lower(a).compare(lower(b));
  }
  std::string canonical(const std::string& text) const override {
    std::string out = text;
    const std::string decomposed = "e\xCC\x81", composed = "\xC3\xA9";
    for (auto at = out.find(decomposed); at != std::string::npos; at = out.find(decomposed)) {
      out.replace(at, decomposed.size(), composed);
    }
    return out;
  }

 private:
  static std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return text;
  }
};

}  // namespace tarnwick::testing
