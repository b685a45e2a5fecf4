// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/applications/icu_collator.hpp"

#include <dlfcn.h>
#include <unicode/ucol.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "engine/error.hpp"

namespace tarnwick {
namespace {

// ICU's functions carry its version in their names (ucol_open is ucol_open_72): its own headers
// rename them, and give the names to look up.
#define TARNWICK_ICU_NAME_TEXT(name) #name
#define TARNWICK_ICU_NAME(name) TARNWICK_ICU_NAME_TEXT(name)

// ICU, loaded at the first comparison: linked in, its libraries and its data (some 30 MB mapped,
// more than a megabyte of it resident) would be there from the start, and most of the time no
// other program holds a lock whose title needs comparing.
struct Icu {
  decltype(&ucol_open) open = nullptr;
  decltype(&ucol_setStrength) setStrength = nullptr;
  decltype(&ucol_strcollUTF8) strcollUtf8 = nullptr;
  decltype(&ucol_close) close = nullptr;
  decltype(&unorm2_getNFCInstance) nfcInstance = nullptr;
  decltype(&unorm2_isNormalized) isNormalized = nullptr;
  decltype(&unorm2_normalize) normalize = nullptr;
  decltype(&u_strFromUTF8WithSub) fromUtf8 = nullptr;
  decltype(&u_strToUTF8) toUtf8 = nullptr;

  // ICU, or why it cannot be loaded; loaded once. Safe from any thread.
  static const Result<Icu>& get() {
    static const Result<Icu> loaded = load();
    return loaded;
  }

 private:
  static Result<Icu> load() {
    // Both are kept open for the life of the process: ICU keeps caches that point into them.
    void* common = ::dlopen("libicuuc.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
    void* i18n = common == nullptr
                     ? nullptr
                     : ::dlopen("libicui18n.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
    if (i18n == nullptr) {
      const char* why = ::dlerror();
      return Error{0, {}, std::string("ICU could not be loaded: ") + (why ? why : "no library")};
    }
    Icu icu;
    const char* missing = nullptr;
    const auto bind = [&](void* library, auto& function, const char* name) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(  // NOLINT
          ::dlsym(library, name));
      if (function == nullptr && missing == nullptr) missing = name;
    };
    bind(i18n, icu.open, TARNWICK_ICU_NAME(ucol_open));
    bind(i18n, icu.setStrength, TARNWICK_ICU_NAME(ucol_setStrength));
    bind(i18n, icu.strcollUtf8, TARNWICK_ICU_NAME(ucol_strcollUTF8));
    bind(i18n, icu.close, TARNWICK_ICU_NAME(ucol_close));
    bind(common, icu.nfcInstance, TARNWICK_ICU_NAME(unorm2_getNFCInstance));
    bind(common, icu.isNormalized, TARNWICK_ICU_NAME(unorm2_isNormalized));
    bind(common, icu.normalize, TARNWICK_ICU_NAME(unorm2_normalize));
    bind(common, icu.fromUtf8, TARNWICK_ICU_NAME(u_strFromUTF8WithSub));
    bind(common, icu.toUtf8, TARNWICK_ICU_NAME(u_strToUTF8));
    if (missing != nullptr) {
      return Error{0, {}, std::string("ICU could not be loaded: it has no ") + missing};
    }
    return icu;
  }
};

struct CollatorClose {
  void operator()(UCollator* collator) const { Icu::get()->close(collator); }
};

// Longer texts are left to the byte comparison: ICU counts in 32-bit lengths, and a UTF-16 unit
// can take three bytes of UTF-8.
constexpr std::size_t kLongestText = std::numeric_limits<std::int32_t>::max() / 3;

// "de_DE.UTF-8@euro" names the collation of "de_DE"; the code set and modifier do not matter.
std::string icuLocaleName(const std::string& posixLocale) {
  std::string name = posixLocale.substr(0, posixLocale.find_first_of(".@"));
  if (name == "C" || name == "POSIX") return {};
  return name;
}

}  // namespace

struct IcuCollator::Loaded {
  const Icu* icu = nullptr;  // null: ICU could not be loaded
  std::unique_ptr<UCollator, CollatorClose> collator;
  const UNormalizer2* nfc = nullptr;  // ICU's own, never freed
};

IcuCollator::IcuCollator(const std::string& posixLocale) : locale_(icuLocaleName(posixLocale)) {}

IcuCollator::~IcuCollator() = default;

const IcuCollator::Loaded& IcuCollator::load() const {
  if (loaded_) return *loaded_;
  loaded_ = std::make_unique<Loaded>();
  const Result<Icu>& icu = Icu::get();
  if (!icu) {
    if (diagnostic) diagnostic(icu.error().describe() + "; names are compared byte by byte");
    return *loaded_;
  }
  loaded_->icu = &*icu;
  UErrorCode status = U_ZERO_ERROR;
  loaded_->collator.reset(icu->open(locale_.c_str(), &status));
  if (U_FAILURE(status) || !loaded_->collator) {
    status = U_ZERO_ERROR;
    loaded_->collator.reset(icu->open("", &status));  // the root collation
    if (U_FAILURE(status)) loaded_->collator.reset();
  }
  if (loaded_->collator) icu->setStrength(loaded_->collator.get(), UCOL_SECONDARY);
  status = U_ZERO_ERROR;
  loaded_->nfc = icu->nfcInstance(&status);
  if (U_FAILURE(status)) loaded_->nfc = nullptr;
  return *loaded_;
}

std::string IcuCollator::userLocale(const std::function<const char*(const char*)>& getenv) {
  for (const char* variable : {"LC_ALL", "LC_COLLATE", "LANG"}) {
    const char* value = getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

int IcuCollator::compare(const std::string& a, const std::string& b) const {
  const Loaded& loaded = load();
  if (!loaded.collator || a.size() > kLongestText || b.size() > kLongestText) return a.compare(b);
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult result =
      loaded.icu->strcollUtf8(loaded.collator.get(), a.data(), static_cast<std::int32_t>(a.size()),
                              b.data(), static_cast<std::int32_t>(b.size()), &status);
  if (U_FAILURE(status)) return a.compare(b);
  return result;
}

namespace {

// `text` in UTF-16, an ill-formed byte as one U+FFFD (as ICU's own UTF-8 comparison reads it);
// none when ICU fails.
std::optional<std::vector<UChar>> utf16Of(const Icu& icu, const std::string& text) {
  // UTF-16 takes no more units than UTF-8 takes bytes.
  std::vector<UChar> utf16(text.size() + 1);
  std::int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  icu.fromUtf8(utf16.data(), static_cast<std::int32_t>(utf16.size()), &length, text.data(),
               static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  utf16.resize(static_cast<std::size_t>(length));
  return utf16;
}

}  // namespace

std::string IcuCollator::canonical(const std::string& text) const {
  // ASCII has one form only, and most titles are ASCII.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) return text;
  const Loaded& loaded = load();
  if (loaded.nfc == nullptr || text.size() > kLongestText) return text;
  const Icu& icu = *loaded.icu;
  const auto utf16 = utf16Of(icu, text);
  if (!utf16) return text;
  const auto length = static_cast<std::int32_t>(utf16->size());
  UErrorCode status = U_ZERO_ERROR;
  // Most titles are normalized already, and checking is much cheaper than normalizing.
  if (icu.isNormalized(loaded.nfc, utf16->data(), length, &status) && U_SUCCESS(status)) {
    return text;
  }
  status = U_ZERO_ERROR;
  std::vector<UChar> normalized(utf16->size() + 1);
  std::int32_t normalizedLength =
      icu.normalize(loaded.nfc, utf16->data(), length, normalized.data(),
                    static_cast<std::int32_t>(normalized.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    normalized.resize(static_cast<std::size_t>(normalizedLength));
    status = U_ZERO_ERROR;
    normalizedLength = icu.normalize(loaded.nfc, utf16->data(), length, normalized.data(),
                                     normalizedLength, &status);
  }
  if (U_FAILURE(status) || static_cast<std::size_t>(normalizedLength) > kLongestText) return text;
  std::string out(static_cast<std::size_t>(normalizedLength) * 3, '\0');
  std::int32_t bytes = 0;
  icu.toUtf8(out.data(), static_cast<std::int32_t>(out.size()), &bytes, normalized.data(),
             normalizedLength, &status);
  if (U_FAILURE(status)) return text;
  out.resize(static_cast<std::size_t>(bytes));
  return out;
}

}  // namespace tarnwick
