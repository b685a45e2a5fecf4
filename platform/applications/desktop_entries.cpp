// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/applications/desktop_entries.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "engine/utf8.hpp"
#include "platform/bus/unique_fd.hpp"
#include "platform/files/files.hpp"
#include "platform/files/key_file_settings.hpp"

namespace tarnwick {
namespace {

// Desktop entries with every translation reach a few hundred KiB at most.
constexpr std::size_t kMaxEntrySize = std::size_t{1} << 20;

constexpr std::string_view kEntryGroup = "Desktop Entry";

// A text for people or for a toolkit: a NUL would cut it short in every C API it goes through.
bool isUsableText(std::string_view text) {
  // Text that fails here is treated by the callers as if its key were missing, so an empty or
  // broken value never gets out as a name or icon.
  return !text.empty() && text.find('\0') == std::string_view::npos && isValidUtf8(text);
}

// The booleans of GLib's key files.
bool isTrue(const std::optional<std::string>& value) {
  if (!value) return false;
  // Trailing blanks don't count, but case does: "true " is true, "True" is false. A missing key is
  // false as well.
  std::string_view text = *value;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text == "true" || text == "1";
}

// The Name[...] keys to try for a POSIX locale "lang_COUNTRY.ENCODING@MODIFIER", best first.
std::vector<std::string> localizedKeys(std::string_view key, std::string_view locale) {
  // For "de_DE.UTF-8@euro" the parts are lang "de", country "DE" and modifier "euro", and the keys
  // come out as Name[de_DE@euro], Name[de_DE], Name[de@euro], Name[de].
  std::string_view modifier;
  // The modifier has to come off before the encoding: it stands after the dot, so cutting at the
  // dot first would lose it.
  if (const std::size_t at = locale.find('@'); at != std::string_view::npos) {
    modifier = locale.substr(at + 1);
    locale = locale.substr(0, at);
  }
  locale = locale.substr(0, locale.find('.'));
  std::string_view lang = locale;
  std::string_view country;
  if (const std::size_t underscore = locale.find('_'); underscore != std::string_view::npos) {
    lang = locale.substr(0, underscore);
    country = locale.substr(underscore + 1);
  }
  std::vector<std::string> keys;
  // The encoding is gone by now, so "C.UTF-8" ends here too. With no keys, the caller is left with
  // the plain Name.
  if (lang.empty() || lang == "C" || lang == "POSIX") return keys;
  const auto add = [&](std::string_view suffix) {
    keys.push_back(std::string(key) + "[" + std::string(lang) + std::string(suffix) + "]");
  };
  const std::string countryPart = country.empty() ? "" : "_" + std::string(country);
  const std::string modifierPart = modifier.empty() ? "" : "@" + std::string(modifier);
  if (!country.empty() && !modifier.empty()) add(countryPart + modifierPart);
  if (!country.empty()) add(countryPart);
  if (!modifier.empty()) add(modifierPart);
  add("");
  return keys;
}

// A translation that is present but unusable doesn't end the search; the next, less specific key
// is tried, and the untranslated Name last.
std::optional<std::string> localizedName(const KeyFile& file, std::string_view locale) {
  std::vector<std::string> keys = localizedKeys("Name", locale);
  keys.emplace_back("Name");
  for (const auto& key : keys) {
    auto value = file.value(kEntryGroup, key);
    if (value && isUsableText(*value)) return value;
  }
  return std::nullopt;
}

// A theme name, or an absolute path. A relative path means nothing: relative to what?
std::optional<std::string> iconOf(const KeyFile& file) {
  auto icon = file.value(kEntryGroup, "Icon");
  if (!icon || !isUsableText(*icon)) return std::nullopt;
  // "viewer" and "/usr/share/viewer.png" pass, "icons/viewer.png" does not.
  if (icon->front() != '/' && icon->find('/') != std::string::npos) return std::nullopt;
  return icon;
}

}  // namespace

Probe readEntryFile(const std::string& path, std::string& text, struct stat& status,
                    std::size_t& reads) {
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return Probe::absent;
  // Should a FIFO take the file's place after the stat, O_NONBLOCK keeps the open from waiting for
  // a writer; O_NOCTTY does the like for a terminal, which must not become the controlling one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return Probe::absent;
  ++reads;
  // The file may have been replaced since the stat.
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return Probe::absent;
  // Too large is unreadable rather than absent, so the search stops at this file instead of going
  // on to another. The read below has its own limit because the file can still grow after fstat.
  if (status.st_size > static_cast<off_t>(kMaxEntrySize)) return Probe::unreadable;
  bool truncated = false;
  if (!readUpTo(fd.get(), kMaxEntrySize, text, truncated) || truncated) return Probe::unreadable;
  return Probe::found;
}

bool isFolder(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

void findEntryBelow(const std::string& folder, std::string_view rest, int& probes,
                    FoundEntry& found, std::size_t& reads) {
  // The budget is shared by the whole recursion through the reference: each call takes one for its
  // file, and each subfolder tried takes another.
  if (probes-- <= 0) return;
  std::string path = folder + "/" + std::string(rest);
  struct stat status {};
  found.probe = readEntryFile(path, found.text, status, reads);
  if (found.probe != Probe::absent) {
    found.path = std::move(path);
    return;
  }
  // Depth first, shortest folder name first: "a-b-c" is tried as a-b-c, a/b-c, a/b/c and then
  // a-b/c.
  for (std::size_t dash = rest.find('-'); dash != std::string_view::npos;
       dash = rest.find('-', dash + 1)) {
    const std::string_view part = rest.substr(0, dash);
    // An empty part, as from a leading dash, would name this same folder again. Skipped parts cost
    // no probe.
    if (part.empty() || part == "." || part == "..") continue;
    const std::string subfolder = folder + "/" + std::string(part);
    if (probes-- <= 0) return;
    if (!isFolder(subfolder)) continue;
    findEntryBelow(subfolder, rest.substr(dash + 1), probes, found, reads);
    if (found.probe != Probe::absent) return;
  }
}

std::optional<EntryFacts> factsOf(std::string_view text, std::string_view locale) {
  const KeyFile file = KeyFile::parse(text);
  // A missing Type compares unequal too, so such an entry is turned down.
  if (file.value(kEntryGroup, "Type") != "Application") return std::nullopt;
  if (isTrue(file.value(kEntryGroup, "Hidden"))) return std::nullopt;
  EntryFacts facts;
  facts.name = localizedName(file, locale);
  facts.icon = iconOf(file);
  // Unlike Hidden, NoDisplay doesn't rule the entry out; it is only passed on.
  facts.noDisplay = isTrue(file.value(kEntryGroup, "NoDisplay"));
  facts.dbusActivatable = isTrue(file.value(kEntryGroup, "DBusActivatable"));
  return facts;
}

EntryLookup lookupOf(FoundEntry& found, std::string_view locale) {
  // Takes the path out of `found` but leaves the text for the parse below. An unreadable entry
  // keeps its path and has no facts.
  EntryLookup lookup{found.probe, std::move(found.path), std::nullopt};
  if (found.probe == Probe::found) lookup.facts = factsOf(found.text, locale);
  return lookup;
}

EntryLookup lookupBelow(const std::string& folder, const std::string& desktopId,
                        std::string_view locale, std::size_t& reads) {
  FoundEntry found;
  // Without the folder nothing below it can be there; one look saves one per dash in the id.
  if (!isFolder(folder)) return {};
  int probes = kMaxProbesPerFolder;
  findEntryBelow(folder, desktopId, probes, found, reads);
  return lookupOf(found, locale);
}

}  // namespace tarnwick
