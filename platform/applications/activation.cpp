#include "platform/applications/activation.hpp"

#include <algorithm>

#include "platform/applications/application_units.hpp"
#include "platform/applications/ascii.hpp"
#include "platform/bus/sd_bus.hpp"

namespace tarnwick {
namespace {

// The reply says nothing we would act on; returning 1 keeps other handlers from seeing it.
int ignoreReply(sd_bus_message*, void*, sd_bus_error*) { return 1; }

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

void FirstActivator::activate(const DesktopEntryInfo& entry, std::string_view activationToken) {
  for (const auto& activator : activators_) {
    if (activator && activator->canActivate(entry)) {
      activator->activate(entry, activationToken);
      return;
    }
  }
}

DBusApplicationActivator::DBusApplicationActivator(sd_bus* sessionBus,
                                                   std::chrono::microseconds timeout)
    : bus_(sessionBus != nullptr ? sd_bus_ref(sessionBus) : nullptr), timeout_(timeout) {}

bool DBusApplicationActivator::canActivate(const DesktopEntryInfo& entry) const {
  return bus_ != nullptr && entry.dbusActivatable &&
         dbusApplicationAddress(entry.desktopId).has_value();
}

void DBusApplicationActivator::activate(const DesktopEntryInfo& entry,
                                        std::string_view activationToken) {
  if (!canActivate(entry)) return;
  const auto address = dbusApplicationAddress(entry.desktopId);
  const sd::MethodCall call{address->busName.c_str(),
                            address->objectPath.c_str(),
                            "org.freedesktop.Application",
                            "Activate",
                            "",
                            timeout_};
  auto message = sd::newMethodCall(bus_.get(), call);
  if (!message) return;
  sd_bus_message* raw = message->get();
  // Only a running application is brought to the front: one that has quit since it was listed
  // is not started again by the click (the bus answers that nobody has its name).
  if (sd_bus_message_set_auto_start(raw, 0) < 0) return;
  // Without a window of our own, the token the desktop gave for the click is the only right to
  // raise a window we can pass on; without one the application decides alone.
  if (sd_bus_message_open_container(raw, 'a', "{sv}") < 0) return;
  if (!activationToken.empty()) {
    const std::string token(activationToken);
    for (const char* key : {"activation-token", "desktop-startup-id"}) {
      if (sd_bus_message_append(raw, "{sv}", key, "s", token.c_str()) < 0) return;
    }
  }
  if (sd_bus_message_close_container(raw) < 0) return;
  // A floating call (no slot) belongs to the bus and ends with it; the callback gets no
  // userdata, so nothing it could touch can be freed before it runs.
  (void)sd_bus_call_async(bus_.get(), nullptr, raw, ignoreReply, nullptr,
                          static_cast<std::uint64_t>(timeout_.count()));
}

}  // namespace tarnwick
