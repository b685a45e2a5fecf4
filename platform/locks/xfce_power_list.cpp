// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/locks/xfce_power_list.hpp"

#include <string_view>

namespace tarnwick {
namespace {

constexpr const session::Service& kService = session::kPowerManagement;

// Whether `error` is the D-Bus error `name`, whose message may follow it.
bool isNamed(const Error& error, std::string_view name) {
  const std::string_view named = error.name;
  return named.starts_with(name) &&
         (named.size() == name.size() || named.substr(name.size()).starts_with(" ("));
}

}  // namespace

XfcePowerList::XfcePowerList(sd_bus* bus, std::chrono::microseconds timeout, Changed changed)
    : FollowedServiceList(bus, kService,
                          // Declared by the interface; xfce4-power-manager 4.18 does not send it.
                          {{kService.path, kService.interface, "HasInhibitChanged"}}, timeout,
                          std::move(changed)) {}

void XfcePowerList::readUnannounced() {
  if (present()) read();
}

void XfcePowerList::ownerChanged(const std::string& /*owner*/) { noList_ = false; }

bool XfcePowerList::ask() {
  return call(
      kService.path, kService.interface, "GetInhibitors", "as", [this](Result<sd::Message> reply) {
        // A service that does not know the method will not learn it later.
        noList_ = !reply && isNamed(reply.error(), "org.freedesktop.DBus.Error.UnknownMethod");
        std::vector<DesktopListEntry> list;
        if (reply && sd_bus_message_enter_container(reply->get(), 'a', "s") > 0) {
          const char* name = nullptr;
          while (list.size() < kDesktopListLimit &&
                 sd_bus_message_read_basic(reply->get(), 's', &name) > 0) {
            // Xfce's power manager holds off blanking and sleep alike for each of them.
            list.push_back(DesktopListEntry{DesktopList::xfcePower, name, "", true, true});
          }
        }
        finish(std::move(list));
      });
}

}  // namespace tarnwick
