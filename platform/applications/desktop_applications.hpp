// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// From a process id to the desktop application behind it (its desktop entry), and a way to bring
// that application to the front.
//
// Everything read here is written by someone else: /proc by any process of the user, desktop
// entries by any package or the user. Reads are capped, odd bytes are tolerated, and nothing
// from a desktop entry is ever run (Exec is never even read).

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/running_application.hpp"
#include "platform/applications/activation.hpp"
#include "platform/applications/application_units.hpp"
#include "platform/files/key_file_settings.hpp"

namespace tarnwick {

// Where DesktopApplications looks.
struct DesktopApplicationsConfig {
  std::string procRoot = "/proc";
  // Folders holding applications/, most important first: $XDG_DATA_HOME (or ~/.local/share),
  // then $XDG_DATA_DIRS (or /usr/local/share:/usr/share). Relative entries are ignored.
  std::vector<std::string> dataDirs;
  // As in LC_MESSAGES, "de_DE.UTF-8@euro"; empty, "C" or "POSIX" for untranslated names.
  std::string messageLocale;

  // From the process's environment: the variables above, and LC_ALL, LC_MESSAGES or LANG
  // (the first one set and not empty) for the locale.
  [[nodiscard]] static DesktopApplicationsConfig fromEnvironment();
  [[nodiscard]] static DesktopApplicationsConfig fromEnvironment(const EnvironmentLookup& getenv);
};

class DesktopEntryIndex;  // what the applications folders hold, kept current

// What the lookups of a DesktopApplications have cost so far.
struct DesktopLookupCosts {
  std::size_t entryReads = 0;   // desktop entry files opened and read
  std::size_t indexBuilds = 0;  // times the data folders were listed and watched afresh
};

// Finds the desktop entry of a process: first by the systemd unit its cgroup is in (the app-*
// scopes and services desktops start applications in, Flatpak's and Snap's scopes), then by
// GIO_LAUNCHED_DESKTOP_FILE when the process is the one GIO launched. Hidden entries, entries
// that are not of Type=Application, and processes that cannot be read have no application.
//
// With a loop, the applications folders are listed at the first lookup (not before) and
// watched with inotify from then on, and what each entry says is kept from the first time it
// is looked up: a lookup of a known id, or of one that is nowhere, reads no file. Any change in
// those folders drops what was kept, and the next lookup lists them again. Without a loop, or
// where they cannot be watched, every lookup reads the folders afresh. Use from the loop's
// thread.
class DesktopApplications final : public ApplicationLookup {
 public:
  // `activator` may be null: then no application can be brought to the front. `loop` may be
  // null too; a reference to it is held.
  DesktopApplications(DesktopApplicationsConfig config,
                      std::shared_ptr<ApplicationActivator> activator, sd_event* loop);
  ~DesktopApplications() override;
  DesktopApplications(const DesktopApplications&) = delete;
  DesktopApplications& operator=(const DesktopApplications&) = delete;

  // Never throws; null when there is no application to be found.
  [[nodiscard]] std::shared_ptr<RunningApplication> runningApplication(
      std::int32_t pid) const override;
  // The application of desktop id `appId` ("org.example.Viewer", with or without ".desktop"),
  // for inhibitions that name an application rather than a process. Never throws.
  [[nodiscard]] std::shared_ptr<RunningApplication> applicationWithDesktopId(
      std::string_view appId) const override;

  [[nodiscard]] DesktopLookupCosts costs() const { return costs_; }
  // Whether the folders are listed and no change to them has come in since, as far as the
  // loop has passed inotify's news on.
  [[nodiscard]] bool indexed() const;

 private:
  DesktopApplicationsConfig config_;
  std::shared_ptr<ApplicationActivator> activator_;
  mutable DesktopLookupCosts costs_;
  std::unique_ptr<DesktopEntryIndex> index_;  // null without a loop
};

}  // namespace tarnwick
