#pragma once

#include <functional>
#include <memory>
#include <string>

#include <unicode/coll.h>
#include <unicode/normalizer2.h>

#include "engine/running_application.hpp"

namespace tarnwick {

// Compares texts by the collation rules of a locale, ignoring case (secondary strength). ICU's
// data is loaded on first use: while no other program keeps the computer awake there is nothing
// to compare, and the collation tables would only cost memory. Main thread only.
class IcuCollator final : public Collator {
 public:
  // For a POSIX locale name such as "de_DE.UTF-8@euro"; "C", "POSIX", an empty or an unknown
  // name gives the root collation.
  explicit IcuCollator(const std::string& posixLocale);
  ~IcuCollator() override;

  // The collation locale the user chose: LC_ALL, then LC_COLLATE, then LANG.
  static std::string userLocale(const std::function<const char*(const char*)>& getenv);

  [[nodiscard]] int compare(const std::string& a, const std::string& b) const override;
  [[nodiscard]] std::string canonical(const std::string& text) const override;

 private:
  void load() const;

  std::string locale_;
  mutable bool loaded_ = false;
  mutable std::unique_ptr<icu::Collator> collator_;
  mutable const icu::Normalizer2* nfc_ = nullptr;
};

}  // namespace tarnwick
