#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/assertion_table.hpp"
#include "engine/error.hpp"
#include "engine/running_application.hpp"
#include "engine/sleep_prevention_mode.hpp"

namespace tarnwick {

using AssertionId = std::uint32_t;

// Creates and releases the program's own power assertions.
class AssertionService {
 public:
  virtual ~AssertionService() = default;
  virtual Result<AssertionId> create(std::string_view type, int level, std::string_view name) = 0;
  virtual Status release(AssertionId id) = 0;
};

// Where the program's output goes: progress lines to standard output, diagnostics to standard
// error.
class Log {
 public:
  virtual ~Log() = default;
  virtual void progress(std::string_view line) = 0;
  virtual void diagnostic(std::string_view line) = 0;
};

// Everything the blocker scan reads from outside.
struct BlockerScanSources {
  AssertionTable& table;
  std::int32_t ownPid;
  const ApplicationLookup& applications;
  const Collator& collator;
};

// Holds the program's own power assertion: none while prevention is off, exactly one of the
// current mode's type while it is on. Main thread only.
class PowerAssertionManager {
 public:
  // Another process's sleep-preventing assertions, merged by process and title.
  struct ExternalBlocker {
    std::string title;
    std::shared_ptr<RunningApplication> app;
    bool preventsDisplaySleep = false;
  };

  static constexpr int kAssertionLevelOn = 255;

  PowerAssertionManager(AssertionService& service, Log& log) : service_(service), log_(log) {}
  PowerAssertionManager(const PowerAssertionManager&) = delete;
  PowerAssertionManager& operator=(const PowerAssertionManager&) = delete;

  // Releases the held assertion, if any, then takes a new one of `mode` if `enabled`. Never
  // compares with what is held: enabling twice re-creates the assertion.
  void updateAssertion(bool enabled, SleepPreventionMode mode);

  // Which other processes keep the display or the system awake, sorted by title. Every
  // problem yields a shorter or an empty list.
  static std::vector<ExternalBlocker> externalBlockers(const BlockerScanSources& sources);
  static std::vector<ExternalBlocker> externalBlockers(const AssertionSnapshot& snapshot,
                                                       std::int32_t ownPid,
                                                       const ApplicationLookup& applications,
                                                       const Collator& collator);

  [[nodiscard]] std::optional<AssertionId> assertion() const { return assertion_; }

 private:
  AssertionService& service_;
  Log& log_;
  std::optional<AssertionId> assertion_;
};

}  // namespace tarnwick
