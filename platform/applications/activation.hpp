// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// Bringing an application to the front, by what its desktop entry says: D-Bus activation here,
// a window manager request on X11 in x11_activation.hpp.

#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.hpp"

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
  // Whether the application of an entry that canActivate() refuses still has windows the
  // session keeps out of this program's reach (Wayland's), rather than none to bring forward.
  [[nodiscard]] virtual bool windowsOutOfReach(const DesktopEntryInfo&) const { return false; }
  // Fire and forget: whether the application came to the front is not known, only whether the
  // request could go out. `activationToken` is the one the desktop gave for the click (empty:
  // none), for the application to show its window with.
  virtual Status activate(const DesktopEntryInfo& entry, std::string_view activationToken) = 0;
};

// Under Wayland no program can bring another one's window to the front, for the compositor
// raises a window only at its own application's request (xdg-activation). Among the activators
// this one stands for that: it activates nothing, and says that the windows are out of reach.
class WaylandWindows final : public ApplicationActivator {
 public:
  [[nodiscard]] bool canActivate(const DesktopEntryInfo&) const override { return false; }
  [[nodiscard]] bool windowsOutOfReach(const DesktopEntryInfo&) const override { return true; }
  Status activate(const DesktopEntryInfo& entry, std::string_view) override {
    return Error{-ENOTSUP, {}, "the windows of " + entry.desktopId + " are out of reach"};
  }
};

// The first of several activators that can bring an entry's application to the front.
class FirstActivator final : public ApplicationActivator {
 public:
  explicit FirstActivator(std::vector<std::shared_ptr<ApplicationActivator>> activators)
      : activators_(std::move(activators)) {}
  [[nodiscard]] bool canActivate(const DesktopEntryInfo& entry) const override;
  [[nodiscard]] bool windowsOutOfReach(const DesktopEntryInfo& entry) const override;
  // The first that can activates the entry; an entry none of them can is an error.
  Status activate(const DesktopEntryInfo& entry, std::string_view activationToken) override;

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

// Activates DBusActivatable entries with org.freedesktop.Application.Activate on the session bus,
// only while the application runs: an application that has quit since it was listed is not
// started again (the call goes without auto-start). The platform data holds the activation token,
// when there is one, as "activation-token" (xdg-activation, read by GTK 4.10 on and Qt) and as
// "desktop-startup-id" (read by older GTK, which hands it to the compositor as the same thing),
// and is empty otherwise. The call is asynchronous and its reply is ignored; the bus must be
// attached to the loop (or otherwise processed) for it to go out. Use from the bus's thread.
class DBusApplicationActivator final : public ApplicationActivator {
 public:
  static constexpr std::chrono::microseconds kDefaultTimeout = std::chrono::seconds(5);

  // Holds a reference to `sessionBus`, which may be null: then nothing can be activated.
  explicit DBusApplicationActivator(sd_bus* sessionBus,
                                    std::chrono::microseconds timeout = kDefaultTimeout);

  [[nodiscard]] bool canActivate(const DesktopEntryInfo& entry) const override;
  // Whether the call could be sent; an entry canActivate() refuses is an error.
  Status activate(const DesktopEntryInfo& entry, std::string_view activationToken) override;

 private:
  struct BusUnref {
    // Only our reference: the bus belongs to whoever opened it, so it is not closed here.
    void operator()(sd_bus* bus) const { sd_bus_unref(bus); }
  };
  std::unique_ptr<sd_bus, BusUnref> bus_;
  std::chrono::microseconds timeout_;
};

}  // namespace tarnwick
