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
#include "platform/files/key_file_settings.hpp"

namespace tarnwick {

// What a desktop entry says that matters here, read once when the process is looked up.
struct DesktopEntryInfo {
  // The desktop file id, "org.example.Viewer.desktop": the path below an applications/ folder
  // with '/' as '-', or the file's name when the entry was found outside those folders.
  std::string desktopId;
  std::string path;  // the file it was read from
  // The process it was looked up for, so that a strategy working on windows (X11's
  // _NET_WM_PID) can find them.
  std::int32_t pid = 0;
  std::optional<std::string> name;  // Name in the user's language, valid UTF-8
  std::optional<std::string> icon;  // an icon theme name or an absolute path
  bool noDisplay = false;
  bool dbusActivatable = false;
};

// A way of bringing an application to the front: D-Bus activation, or a window manager request
// on X11 (x11_activation.hpp).
class ApplicationActivator {
 public:
  virtual ~ApplicationActivator() = default;
  // Decided at lookup time, so that asking the application later costs no I/O.
  [[nodiscard]] virtual bool canActivate(const DesktopEntryInfo& entry) const = 0;
  // Fire and forget: whether the application came to the front is not known.
  virtual void activate(const DesktopEntryInfo& entry) = 0;
};

// The first of several activators that can bring an entry's application to the front.
class FirstActivator final : public ApplicationActivator {
 public:
  explicit FirstActivator(std::vector<std::shared_ptr<ApplicationActivator>> activators)
      : activators_(std::move(activators)) {}
  [[nodiscard]] bool canActivate(const DesktopEntryInfo& entry) const override;
  void activate(const DesktopEntryInfo& entry) override;

 private:
  std::vector<std::shared_ptr<ApplicationActivator>> activators_;
};

// Where an application that implements org.freedesktop.Application lives on the session bus.
struct DBusApplicationAddress {
  std::string busName;     // "org.example.Foo-Viewer"
  std::string objectPath;  // "/org/example/Foo_Viewer"
  friend bool operator==(const DBusApplicationAddress&, const DBusApplicationAddress&) = default;
};

// The address a DBusActivatable entry promises: the bus name is the desktop id without
// ".desktop", the object path is "/" + that name with '.' as '/' and '-' as '_'. None when the
// id is not "<valid well-known bus name>.desktop".
[[nodiscard]] std::optional<DBusApplicationAddress> dbusApplicationAddress(
    std::string_view desktopId);

// Activates DBusActivatable entries with org.freedesktop.Application.Activate({}) on the session
// bus, only while the application runs: an application that has quit since it was listed is not
// started again (the call goes without auto-start). The call is asynchronous and its reply is
// ignored; the bus must be attached to the loop (or otherwise processed) for it to go out. Use from
// the bus's thread.
class DBusApplicationActivator final : public ApplicationActivator {
 public:
  static constexpr std::chrono::microseconds kDefaultTimeout = std::chrono::seconds(5);

  // Holds a reference to `sessionBus`, which may be null: then nothing can be activated.
  explicit DBusApplicationActivator(sd_bus* sessionBus,
                                    std::chrono::microseconds timeout = kDefaultTimeout);

  [[nodiscard]] bool canActivate(const DesktopEntryInfo& entry) const override;
  void activate(const DesktopEntryInfo& entry) override;

 private:
  struct BusUnref {
    // Only our reference: the bus belongs to whoever opened it, so it is not closed here.
    void operator()(sd_bus* bus) const { sd_bus_unref(bus); }
  };
  std::unique_ptr<sd_bus, BusUnref> bus_;
  std::chrono::microseconds timeout_;
};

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

// The desktop ids a process's /proc/PID/cgroup text points at, the likeliest first, each ending
// in ".desktop". Several because not every launcher escapes the '-' in application ids, which
// makes unit names ambiguous: "app-gnome-org.gnome.Evince-123.scope" is the application
// "org.gnome.Evince" started by "gnome", or else "gnome-org.gnome.Evince" started by an unnamed
// launcher. Empty for a process that is not in an application's unit.
[[nodiscard]] std::vector<std::string> desktopIdsFromCgroup(std::string_view cgroupText);

}  // namespace tarnwick
