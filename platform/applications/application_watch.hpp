// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// The applications that run in the user's session, as the systemd user manager on the session
// bus shows them: GNOME and KDE start each application in a unit of its own, named after its
// desktop id ("app-gnome-org.gnome.Evince-4711.scope", "app-kde-org.kde.konsole@ab12.service").
// The manager says when such a unit comes (UnitNew), changes state (the unit's PropertiesChanged)
// and goes (UnitRemoved), so nothing is polled.

#include <systemd/sd-bus.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bus/sd_bus.hpp"
#include "shell/ports.hpp"

namespace tarnwick {

class ApplicationWatch final : public ApplicationsRunning {
 public:
  // The name the person knows an application by (its desktop entry's Name), if it has one.
  using NameLookup = std::function<std::optional<std::string>(std::string_view desktopId)>;
  // Words for the person, said once: that no application can be seen to run.
  using Diagnostic = std::function<void(std::string_view words)>;

  // How many applications are followed, and how many of their units are kept: a manager that
  // lists more is not believed beyond them.
  static constexpr std::size_t kMaxFollowed = 64;
  static constexpr std::size_t kMaxUnits = 256;

  // Watches nothing until follow(); `bus` (the session bus) outlives the watch and is served by
  // the caller's loop.
  ApplicationWatch(sd_bus* bus, NameLookup names, Diagnostic diagnostic);
  ~ApplicationWatch() override;
  ApplicationWatch(const ApplicationWatch&) = delete;
  ApplicationWatch& operator=(const ApplicationWatch&) = delete;

  void follow(std::vector<std::string> desktopIds, std::function<void()> onChange) override;
  [[nodiscard]] std::vector<Running> running() const override;

 private:
  struct Followed {
    std::string desktopId;
    std::string name;
  };
  // A unit of a followed application.
  struct Unit {
    ApplicationWatch* watch = nullptr;
    std::string path;
    std::string name;
    std::size_t application = 0;  // in followed_
    bool active = false;
    sd::Slot changes;  // its PropertiesChanged
    sd::Slot reading;  // the pending read of its ActiveState, if any
  };

  void start();
  void stop();
  void managerChanged(const std::string& owner);
  void subscribe(const char* member);
  void list(bool byPatterns);
  void listed(Result<sd::Message> reply, bool byPatterns);
  // The followed application `unit` belongs to, if any.
  [[nodiscard]] std::optional<std::size_t> applicationOf(std::string_view unit) const;
  // Keeps `unit` (at `path`), following its state from now on; false when it is not kept.
  Unit* keep(std::string_view path, std::string_view name, std::size_t application, bool active);
  void readState(Unit& unit);
  void setActive(Unit& unit, std::string_view activeState);
  // Runs `change`, then onChange_ when running() is not what it was.
  template <class Change>
  void changing(Change&& change);
  void saidNoManager(const std::string& why);

  static int onUnitNew(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int onUnitRemoved(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int onUnitChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);

  sd_bus* bus_;
  NameLookup names_;
  Diagnostic diagnostic_;
  bool toldNoManager_ = false;
  std::vector<Followed> followed_;
  std::function<void()> onChange_;
  std::map<std::string, std::unique_ptr<Unit>, std::less<>> units_;  // by object path
  std::optional<sd::NameOwnerWatch> manager_;
  sd::Slot unitNew_;
  sd::Slot unitRemoved_;
  sd::Slot listing_;  // the pending listing of the manager's units, if any
};

}  // namespace tarnwick
