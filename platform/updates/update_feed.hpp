// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// The update feed: a small JSON document that names the newest release and the page that
// describes it, as the README documents:
//
//   {"version": "1.4.0", "page": "https://tarnwick.example/releases/1.4.0"}
//
// Everything in it is untrusted. A feed that is not exactly that (other members are ignored) is
// refused with an error that says what is wrong, in words a user can read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"

namespace tarnwick {

// Dotted numbers with an optional pre-release part: "1.4", "1.4.0", "2.0.0-beta.2". A release
// comes after its pre-releases; missing numbers count as 0 ("1.4" is "1.4.0").
struct Version {
  std::vector<std::uint32_t> numbers;  // 1 to 8 of them, each of at most 9 digits
  std::string preRelease;              // after the '-': dot-separated [0-9A-Za-z-] identifiers

  static std::optional<Version> parse(std::string_view text);
  [[nodiscard]] std::string text() const;
};

// Negative, zero or positive as `a` comes before, with or after `b`.
int compare(const Version& a, const Version& b);

struct UpdateFeed {
  static constexpr std::size_t kMaxSize = std::size_t{64} * 1024;

  Version version;
  std::string page;  // https only

  static Result<UpdateFeed> parse(std::string_view text);
};

}  // namespace tarnwick
