// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// What keeps the computer awake, as the system lists it: one record per inhibition, whether it
// comes from logind's list or from a desktop's own. The platform fills the records; the rules
// over them (which count, the titles they are shown under) are the engine's.

#include <compare>
#include <cstdint>
#include <string>
#include <variant>

namespace tarnwick {

// What an inhibition keeps from happening.
struct Prevents {
  bool displaySleep = false;  // the display blanking while the user is idle
  bool systemSleep = false;   // the system suspending
  [[nodiscard]] constexpr bool any() const { return displaySleep || systemSleep; }
  friend constexpr bool operator==(Prevents, Prevents) = default;
};

// A process, by its id.
struct ProcessOwner {
  std::int32_t pid = 0;
  // clang-tidy 14 takes the comparison with 0 that a defaulted <=> implies for a null pointer.
  friend auto operator<=>(const ProcessOwner&,
                          const ProcessOwner&) = default;  // NOLINT(modernize-use-nullptr)
};

// An application as a desktop's own list names it, without a process: GNOME's session manager
// by its desktop entry id, KDE's and Xfce's power managers by the name it gave.
struct ListedApplication {
  std::string list;        // the list it is in (the service's bus name)
  std::string name;        // what that list calls it
  bool desktopId = false;  // whether `name` is a desktop entry id
  friend auto operator<=>(const ListedApplication&,
                          const ListedApplication&) = default;  // NOLINT(modernize-use-nullptr)
};

// Who holds an inhibition. Listed applications order before processes.
using Owner = std::variant<ListedApplication, ProcessOwner>;

struct Inhibition {
  Owner owner;
  Prevents prevents;
  // Whether it holds off what it prevents for as long as it lasts; one that only delays it for a
  // moment (logind's delay locks) keeps nothing awake.
  bool blocks = true;
  std::string who;  // the name it was taken under
  std::string why;  // the reason it gives
  friend bool operator==(const Inhibition&, const Inhibition&) = default;
};

// Whether an inhibition of this kind can keep anything awake at all; no list shows any other,
// so a reader may leave those out before it copies them.
[[nodiscard]] constexpr bool keepsAwake(Prevents prevents, bool blocks) {
  return blocks && prevents.any();
}

}  // namespace tarnwick
