// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/running_application.hpp"

namespace tarnwick {

// Compares texts by the collation rules of a locale, ignoring case (secondary strength). ICU is
// loaded at the first comparison: while no other program keeps the computer awake there is
// nothing to compare, and its libraries and data would only cost memory. Without ICU, texts
// compare byte by byte and are their own canonical form. Main thread only.
class IcuCollator final : public Collator {
 public:
  // For a POSIX locale name such as "de_DE.UTF-8@euro"; "C", "POSIX", an empty or an unknown
  // name gives the root collation.
  explicit IcuCollator(const std::string& posixLocale);
  ~IcuCollator() override;
  IcuCollator(const IcuCollator&) = delete;
  IcuCollator& operator=(const IcuCollator&) = delete;

  // The collation locale the user chose: LC_ALL, then LC_COLLATE, then LANG.
  static std::string userLocale(const std::function<const char*(const char*)>& getenv);

  [[nodiscard]] int compare(const std::string& a, const std::string& b) const override;
  [[nodiscard]] std::string canonical(const std::string& text) const override;

  // Told once, at the first comparison, when ICU cannot be loaded.
  std::function<void(const std::string&)> diagnostic;

 private:
  struct Loaded;
  const Loaded& load() const;

  std::string locale_;
  mutable std::unique_ptr<Loaded> loaded_;
};

}  // namespace tarnwick
