// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// What the applications folders of the data folders hold, listed once and kept current with
// inotify, so that a lookup of a known desktop id reads no folder and no file.

#include <systemd/sd-event.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/applications/desktop_applications.hpp"
#include "platform/applications/desktop_entries.hpp"

namespace tarnwick {

// Lists and watches the folders at the first lookup, not before. Each entry is read at the
// first lookup of its id and kept; any change in the folders drops all that was kept, and the
// next lookup lists them again. Use from the loop's thread.
class DesktopEntryIndex {
 public:
  // Holds a reference to `loop`; `config` and `costs` must outlive the index.
  DesktopEntryIndex(sd_event* loop, const DesktopApplicationsConfig& config,
                    DesktopLookupCosts& costs);
  ~DesktopEntryIndex();
  DesktopEntryIndex(const DesktopEntryIndex&) = delete;
  DesktopEntryIndex& operator=(const DesktopEntryIndex&) = delete;

  // Whether the folders are listed and no change to them has come in since.
  [[nodiscard]] bool built() const;

  // The entry of `desktopId`, the first data folder that has one winning; none when the
  // folders cannot be watched, and the caller reads them itself.
  std::optional<EntryLookup> lookup(const std::string& desktopId);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick
