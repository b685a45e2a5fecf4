/*
 * Orders texts by a locale's collation and brings them to NFC, both through ICU. The two
 * operations first call load(), which fills the shared collator and normalizer once; where ICU
 * fails, comparison falls back to byte order and normalization returns its input.
 */
#include "platform/icu_collator.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tarnwick {
namespace {

// "de_DE.UTF-8@euro" names the collation of "de_DE"; the code set and modifier do not matter.
std::string icuLocaleName(const std::string& posixLocale) {
  std::string name = posixLocale.substr(0, posixLocale.find_first_of(".@"));
  // The suffix is cut first, so "C.UTF-8" ends up here as "C" too.
  if (name == "C" || name == "POSIX") return {};
  return name;
}

}  // namespace

IcuCollator::IcuCollator(const std::string& posixLocale) : locale_(icuLocaleName(posixLocale)) {}

void IcuCollator::load() const {
  if (loaded_) return;
  // Set before the attempts, so a failed load is not repeated on every call.
  loaded_ = true;
  UErrorCode status = U_ZERO_ERROR;
  collator_.reset(icu::Collator::createInstance(icu::Locale(locale_.c_str()), status));
  if (U_FAILURE(status) || !collator_) {
    status = U_ZERO_ERROR;
    collator_.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
  }
  if (collator_) collator_->setStrength(icu::Collator::SECONDARY);
  status = U_ZERO_ERROR;
  // ICU owns this shared instance, hence the plain pointer that is never deleted.
  nfc_ = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) nfc_ = nullptr;
}

IcuCollator::~IcuCollator() = default;

std::string IcuCollator::userLocale(const std::function<const char*(const char*)>& getenv) {
  for (const char* variable : {"LC_ALL", "LC_COLLATE", "LANG"}) {
    const char* value = getenv(variable);
    // A variable set to an empty string counts as unset: LC_ALL="" with LANG="de_DE" gives
    // "de_DE".
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

int IcuCollator::compare(const std::string& a, const std::string& b) const {
  load();
  if (!collator_) return a.compare(b);
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult result = collator_->compareUTF8(a, b, status);
  if (U_FAILURE(status)) return a.compare(b);
  return result;
}

std::string IcuCollator::canonical(const std::string& text) const {
  load();
  if (nfc_ == nullptr) return text;
  UErrorCode status = U_ZERO_ERROR;
  // Most titles are normalized already, and checking is much cheaper than normalizing.
  if (nfc_->isNormalizedUTF8(text, status) && U_SUCCESS(status)) return text;
  // ICU calls do nothing when handed a failed status, so an error from the check must be cleared.
  status = U_ZERO_ERROR;
  const icu::UnicodeString normalized = nfc_->normalize(icu::UnicodeString::fromUTF8(text), status);
  if (U_FAILURE(status)) return text;
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

}  // namespace tarnwick
