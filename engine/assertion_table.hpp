#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/error.hpp"

namespace tarnwick {

// The system's table of power assertions, grouped by owning process, in the form the blocker
// scan reads. The platform fills it from whatever the system offers.

// A value that is neither text nor a number.
struct OtherValue {
  friend bool operator==(const OtherValue&, const OtherValue&) = default;
};
using AssertionValue = std::variant<std::string, std::int64_t, double, OtherValue>;
// An assertion's properties by name. A handful of entries, so a list beats a tree.
using AssertionDictionary = std::vector<std::pair<std::string, AssertionValue>>;

struct SnapshotEntry {
  // The owning process; none when the table gave no usable key.
  std::optional<std::int32_t> pid;
  // That process's assertions; none when the table's value was missing or was not a list of
  // dictionaries with text keys.
  std::optional<std::vector<AssertionDictionary>> assertions;
};

// In no particular order.
using AssertionSnapshot = std::vector<SnapshotEntry>;

// Reads the table afresh on each call, without waiting: `done` runs once, on the main loop, with
// what was read or why nothing was (at once when the table cannot even be asked).
class AssertionTable {
 public:
  using Read = std::function<void(Result<AssertionSnapshot>)>;
  virtual ~AssertionTable() = default;
  virtual void read(Read done) = 0;
};

}  // namespace tarnwick
