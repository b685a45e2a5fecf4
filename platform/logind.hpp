#pragma once

// systemd-logind's inhibitor locks as the program's power assertions, and its list of
// inhibitors as the system's assertion table.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/assertion_table.hpp"
#include "engine/power_assertion_manager.hpp"
#include "platform/system_bus.hpp"
#include "platform/unique_fd.hpp"

namespace tarnwick {

// Calls to logind wait this long at most, so a hung logind costs little.
inline constexpr std::chrono::milliseconds kLogindTimeout{2000};

// Each assertion is an inhibitor lock taken with Inhibit; the descriptor logind hands back is
// the lock, and closing our only copy of it releases the lock.
class LogindAssertionService final : public AssertionService {
 public:
  explicit LogindAssertionService(BusConnection& bus) : bus_(bus) {}
  Result<AssertionId> create(std::string_view type, int level, std::string_view name) override;
  Status release(AssertionId id) override;

 private:
  BusConnection& bus_;
  std::map<AssertionId, UniqueFd> locks_;
  AssertionId nextId_ = 1;
};

// One entry of ListInhibitors.
struct LogindInhibitor {
  std::string what;
  std::string who;
  std::string why;
  std::string mode;
  std::uint32_t uid = 0;
  std::uint32_t pid = 0;
};

// The inhibitors as the blocker scan reads assertions: one assertion per token of `what`,
// grouped by process in the order the processes first appear.
AssertionSnapshot snapshotFromInhibitors(const std::vector<LogindInhibitor>& inhibitors);

class LogindAssertionTable final : public AssertionTable {
 public:
  explicit LogindAssertionTable(BusConnection& bus) : bus_(bus) {}
  Result<AssertionSnapshot> read() override;
  Result<std::vector<LogindInhibitor>> listInhibitors();

 private:
  BusConnection& bus_;
};

}  // namespace tarnwick
