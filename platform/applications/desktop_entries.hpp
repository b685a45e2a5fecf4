// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// Desktop entries: finding the file of a desktop id below an applications folder, and reading
// what it says that matters here. Everything read is written by someone else: reads are capped,
// odd bytes are tolerated, and nothing from an entry is ever run (Exec is never even read).

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// How many files and folders one desktop id may make us look at in one data folder: every '-'
// may stand for a '/', so the number of layouts grows with the number of dashes.
constexpr int kMaxProbesPerFolder = 64;

enum class Probe { absent, found, unreadable };

// The text of the desktop entry at `path`, and what fstat said of the file it was read from.
// Only regular files count: anything else (a FIFO, a device, a folder) is as good as absent, and
// is never opened when it can be told beforehand, since opening some devices does things.
// `reads` counts the files opened.
Probe readEntryFile(const std::string& path, std::string& text, struct stat& status,
                    std::size_t& reads);

bool isFolder(const std::string& path);

struct FoundEntry {
  std::string path;
  std::string text;
  Probe probe = Probe::absent;
};

// Looks for the desktop file of id `rest` in `folder`: the file of that name, else, with any
// '-' standing for a subfolder separator, the file in the subfolder it names. A part that is
// "." or ".." never names a folder, so an id cannot lead out of the applications folder.
void findEntryBelow(const std::string& folder, std::string_view rest, int& probes,
                    FoundEntry& found, std::size_t& reads);

// What an entry says that matters here, once it is known to be a shown application.
struct EntryFacts {
  std::optional<std::string> name;  // in the message locale when it has a translation
  std::optional<std::string> icon;
  bool noDisplay = false;
  bool dbusActivatable = false;
};

// None for an entry that has no application: not of Type=Application, or Hidden. `locale` as
// in LC_MESSAGES.
std::optional<EntryFacts> factsOf(std::string_view text, std::string_view locale);

// The entry a desktop id led to. The one found is the one that counts, even when it cannot be
// used: a copy further down the data folders is one the user or the system overrode.
struct EntryLookup {
  Probe probe = Probe::absent;
  std::string path;
  std::optional<EntryFacts> facts;  // none when it has no application
};

// The entry read now from the file that `found` holds.
EntryLookup lookupOf(FoundEntry& found, std::string_view locale);

// The entry of `desktopId` below the applications folder `folder`, read now.
EntryLookup lookupBelow(const std::string& folder, const std::string& desktopId,
                        std::string_view locale, std::size_t& reads);

}  // namespace tarnwick
