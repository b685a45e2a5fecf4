// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// A desktop application that owns a running process.
class RunningApplication {
 public:
  // Whether and how the application can be brought to the front.
  enum class ActivationPolicy : int {
    regular = 0,     // it can, and it shows itself to the user
    accessory = 1,   // it can, though it hides from application lists
    prohibited = 2,  // there is no way to bring it to the front
    // It has windows, but the session lets no other program bring them to the front: under
    // Wayland the compositor raises a window for the application itself only.
    outOfReach = 3,
  };

  virtual ~RunningApplication() = default;
  // The name the user knows it by, in the user's language, if it has one.
  [[nodiscard]] virtual std::optional<std::string> localizedName() const = 0;
  // Its icon: a name in the icon theme, or the absolute path of an image file.
  [[nodiscard]] virtual std::optional<std::string> icon() const = 0;
  [[nodiscard]] virtual ActivationPolicy activationPolicy() const = 0;
  // Asks the desktop to bring the application to the front, passing on the activation token the
  // desktop gave for the click that asks (xdg-activation: under Wayland the compositor raises a
  // window only for one, and only once); empty when it gave none. Whether it did is not known.
  virtual void activate(std::string_view activationToken) = 0;
  void activate() { activate({}); }
};

// Finds the running application behind a process, or behind a desktop entry id. Null when
// there is none.
class ApplicationLookup {
 public:
  virtual ~ApplicationLookup() = default;
  [[nodiscard]] virtual std::shared_ptr<RunningApplication> runningApplication(
      std::int32_t pid) const = 0;
  // For inhibitions that name an application rather than a process.
  [[nodiscard]] virtual std::shared_ptr<RunningApplication> applicationWithDesktopId(
      std::string_view desktopId) const = 0;
};

// Locale-aware comparison of texts that ignores case, with the key under which canonically
// equivalent texts are the same.
class Collator {
 public:
  virtual ~Collator() = default;
  // Negative, zero or positive as `a` sorts before, with or after `b`.
  [[nodiscard]] virtual int compare(const std::string& a, const std::string& b) const = 0;
  // A form of `text` that is equal for canonically equivalent texts.
  [[nodiscard]] virtual std::string canonical(const std::string& text) const = 0;
};

}  // namespace tarnwick
