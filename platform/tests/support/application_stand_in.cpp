// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/tests/support/application_stand_in.hpp"

#include <algorithm>

namespace tarnwick::testing {

// Owns a bus name and records the Activate calls made to its object. Calls are only taken in while
// waitForActivations serves the connection; onMessage then has readPlatformData unpack each one,
// stores the result and replies. The object is added before the name is requested, so whoever sees
// the name finds the object there.
ApplicationStandIn::ApplicationStandIn(const std::string& address, const std::string& busName)
    : bus_(connectBus<UnflushedBus>(address)) {
  std::string path = "/" + busName;
  // "org.example.My-App" becomes "/org/example/My_App", as an object path may not contain a dash.
  std::replace(path.begin(), path.end(), '.', '/');
  std::replace(path.begin(), path.end(), '-', '_');
  sd_bus_slot* slot = nullptr;
  checkBus(sd_bus_add_object(bus_.get(), &slot, path.c_str(), &ApplicationStandIn::onMessage, this),
           "adding " + path);
  object_.reset(slot);
  checkBus(sd_bus_request_name(bus_.get(), busName.c_str(), 0), "owning " + busName);
}

ApplicationStandIn::~ApplicationStandIn() = default;

bool ApplicationStandIn::waitForActivations(std::size_t count, std::chrono::milliseconds deadline) {
  // Counts the calls since construction, so a second wait for one more call must ask for 2.
  return serveUntil(
      bus_.get(), [&] { return activations_.size() >= count; }, deadline);
}

ApplicationStandIn::Activation ApplicationStandIn::readPlatformData(sd_bus_message* message) {
  Activation call;
  if (sd_bus_message_enter_container(message, 'a', "{sv}") <= 0) return call;
  while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
    // Counted before the value is looked at, so entries that are not strings count too.
    ++call.entries;
    const char* key = nullptr;
    const char* value = nullptr;
    if (sd_bus_message_read(message, "s", &key) < 0) break;
    if (sd_bus_message_enter_container(message, 'v', "s") > 0) {
      if (sd_bus_message_read(message, "s", &value) >= 0) call.strings[key] = value;
      (void)sd_bus_message_exit_container(message);
    } else if (sd_bus_message_skip(message, "v") < 0) {
      break;
    }
    (void)sd_bus_message_exit_container(message);
  }
  return call;
}

int ApplicationStandIn::onMessage(sd_bus_message* message, void* userdata, sd_bus_error*) {
  if (!sd_bus_message_is_method_call(message, "org.freedesktop.Application", "Activate")) {
    return 0;
  }
  auto& self = *static_cast<ApplicationStandIn*>(userdata);
  self.activations_.push_back(readPlatformData(message));
  return sd_bus_reply_method_return(message, "");
}

}  // namespace tarnwick::testing
