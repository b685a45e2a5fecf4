// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/applications/activation.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/applications/application_units.hpp"
#include "platform/applications/ascii.hpp"
#include "platform/bus/sd_bus.hpp"

namespace tarnwick {
namespace {

bool isValidBusNameElement(std::string_view element) {
  if (element.empty() || ascii::isDigit(element.front())) return false;
  for (const char c : element) {
    if (!ascii::isAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

std::optional<DBusApplicationAddress> dbusApplicationAddress(std::string_view desktopId) {
  if (!std::string_view(desktopId).ends_with(kDesktopSuffix)) return std::nullopt;
  const std::string_view name = desktopId.substr(0, desktopId.size() - kDesktopSuffix.size());
  if (name.size() > 255) return std::nullopt;
  std::size_t elements = 0;
  for (std::string_view rest = name;;) {
    const std::size_t dot = rest.find('.');
    if (!isValidBusNameElement(rest.substr(0, dot))) return std::nullopt;
    ++elements;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  if (elements < 2) return std::nullopt;

  DBusApplicationAddress address{std::string(name), "/" + std::string(name)};
  for (char& c : address.objectPath) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return address;
}

bool FirstActivator::canActivate(const DesktopEntryInfo& entry) const {
  return std::any_of(activators_.begin(), activators_.end(), [&](const auto& activator) {
    return activator && activator->canActivate(entry);
  });
}

bool FirstActivator::windowsOutOfReach(const DesktopEntryInfo& entry) const {
  return std::any_of(activators_.begin(), activators_.end(), [&](const auto& activator) {
    return activator && activator->windowsOutOfReach(entry);
  });
}

Status FirstActivator::activate(const DesktopEntryInfo& entry, std::string_view activationToken) {
  for (const auto& activator : activators_) {
    if (activator && activator->canActivate(entry)) {
      return activator->activate(entry, activationToken);
    }
  }
  return Error{-ENOTSUP, {}, "nothing can bring " + entry.desktopId + " to the front"};
}

DBusApplicationActivator::DBusApplicationActivator(sd_bus* sessionBus,
                                                   std::chrono::microseconds timeout)
    : bus_(sessionBus != nullptr ? sd_bus_ref(sessionBus) : nullptr), timeout_(timeout) {}

bool DBusApplicationActivator::canActivate(const DesktopEntryInfo& entry) const {
  return bus_ != nullptr && entry.dbusActivatable &&
         dbusApplicationAddress(entry.desktopId).has_value();
}

Status DBusApplicationActivator::activate(const DesktopEntryInfo& entry,
                                          std::string_view activationToken) {
  if (!canActivate(entry)) {
    return Error{-ENOTSUP, {}, entry.desktopId + " cannot be activated through D-Bus"};
  }
  const auto address = dbusApplicationAddress(entry.desktopId);
  const sd::MethodCall call{address->busName.c_str(),
                            address->objectPath.c_str(),
                            "org.freedesktop.Application",
                            "Activate",
                            "",
                            timeout_};
  auto message = sd::newMethodCall(bus_.get(), call);
  if (!message) return message.error();
  sd_bus_message* raw = message->get();
  // Only a running application is brought to the front: one that has quit since it was listed
  // is not started again by the click (the bus answers that nobody has its name).
  int r = sd_bus_message_set_auto_start(raw, 0);
  // Without a window of our own, the token the desktop gave for the click is the only right to
  // raise a window we can pass on; without one the application decides alone.
  if (r >= 0) r = sd_bus_message_open_container(raw, 'a', "{sv}");
  if (r >= 0 && !activationToken.empty()) {
    const std::string token(activationToken);
    for (const char* key : {"activation-token", "desktop-startup-id"}) {
      if (r >= 0) r = sd_bus_message_append(raw, "{sv}", key, "s", token.c_str());
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(raw);
  if (r < 0) return errnoError(r, "Activate: building the call");
  // Nobody waits for the answer: the call belongs to the bus, and neither this activator nor
  // anything else need outlive it.
  return sd::callAsync(bus_.get(), raw, call);
}

}  // namespace tarnwick
