// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/power/upower_supply.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/bus/debug_log.hpp"
#include "platform/bus/read.hpp"

namespace tarnwick {
namespace {

// Turns what UPower says on the system bus into one PowerSupply::State and reports each change of
// it. start() adds a match for each of two objects and then watches the name; an owner appearing
// leads to a GetAll on both objects, and PropertiesChanged signals amend the values later.
// Everything heard is kept in said_, and publish() derives state_ from it, calling onChange_ only
// when the result differs. A GetAll still out holds publish() back, so signals arriving meanwhile
// change said_ alone. stop() drops the slots before it clears the values they write to.
constexpr const char* kUPower = "org.freedesktop.UPower";
constexpr const char* kUPowerPath = "/org/freedesktop/UPower";
constexpr const char* kDevice = "org.freedesktop.UPower.Device";
constexpr const char* kDisplayDevicePath = "/org/freedesktop/UPower/devices/DisplayDevice";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr auto kTimeout = std::chrono::seconds(5);

// The kinds of device UPower's display device stands for when there is a battery at all.
constexpr std::uint32_t kBattery = 2;
constexpr std::uint32_t kUps = 3;

// The next variant of `m` into `value`, or `value` left at `fallback` when the variant holds
// another type; the variant is then left for forEachProperty to skip.
template <class T>
int readOr(sd_bus_message* m, T& value, T fallback) {
  value = fallback;
  // Only the type mismatch becomes 0; another failure is passed on, which ends the walk through
  // the properties.
  const int r = sd::readVariant(m, value);
  return r == -ENXIO ? 0 : r;
}

// Serves both the GetAll reply and the signal, whose lists have the same shape. A list without
// OnBattery leaves the variable as the caller set it.
int readOnBattery(sd_bus_message* m, bool& onBattery) {
  return sd::forEachProperty(m, [&](std::string_view name) {
    return name == "OnBattery" ? readOr(m, onBattery, false) : 0;
  });
}

// A template because DisplayDevice is private to UPowerSupply: a free function cannot name the
// type but can deduce it.
template <class Device>
int readDevice(sd_bus_message* m, Device& device) {
  return sd::forEachProperty(m, [&](std::string_view name) {
    if (name == "Percentage") {
      double percentage = NAN;
      // A Percentage of another type must displace the old one, not leave it standing: after 55.0,
      // a text gives NaN, which publish() rejects, so no charge is known.
      const int r = readOr(m, percentage, static_cast<double>(NAN));
      device.percentage = percentage;
      return r;
    }
    if (name == "IsPresent") return readOr(m, device.present, false);
    if (name == "Type") return readOr(m, device.type, std::uint32_t{0});
    return 0;
  });
}

// Whether the invalidated properties that follow in a PropertiesChanged name one of `ours`.
bool invalidates(sd_bus_message* m, std::initializer_list<std::string_view> ours) {
  std::vector<std::string> invalidated;
  // Reads on from where the property list ended, so it may only be called once that list has been
  // read. An unreadable list counts as naming nothing.
  if (sd::readStrings(m, invalidated) <= 0) return false;
  for (const auto& name : invalidated) {
    for (std::string_view mine : ours) {
      if (name == mine) return true;
    }
  }
  return false;
}

// The rule for the PropertiesChanged of one of UPower's objects, of one of its interfaces.
std::string propertiesRule(const char* path, const char* interface) {
  // arg0 is the signal's first argument, the interface whose properties changed, so the bus leaves
  // out changes of the object's other interfaces.
  return std::string("type='signal',sender='") + kUPower + "',path='" + path + "',interface='" +
         kProperties + "',member='PropertiesChanged',arg0='" + interface + "'";
}

std::string describe(const PowerSupply::State& state) {
  std::string words = state.onBattery ? "on battery" : "not on battery";
  if (state.percentage) {
    // Rounded for the log only: 79.6 reads as 80% while the state keeps 79.6. The conversion to
    // int relies on publish() having let through nothing but 0 to 100.
    words += ", the battery at " +
             std::to_string(static_cast<int>(std::lround(*state.percentage))) + "%";
  } else {
    words += ", no battery known";
  }
  return words;
}

}  // namespace

void UPowerSupply::start(std::function<void()> onChange) {
  // Starting again replaces the earlier watch and its callback. Without a bus the state then stays
  // at its defaults.
  stop();
  onChange_ = std::move(onChange);
  auto bus = bus_.get();
  if (!bus) {
    debugLine([&] { return "not following UPower: " + bus.error().describe(); });
    return;
  }
  watched_ = *bus;
  for (auto [path, interface, handler, slot] :
       {std::tuple{kUPowerPath, kUPower, &UPowerSupply::onDaemonChanged, &daemonMatch_},
        std::tuple{kDisplayDevicePath, kDevice, &UPowerSupply::onDisplayDeviceChanged,
                   &deviceMatch_}}) {
    sd_bus_slot* raw = nullptr;
    // With an install callback given, sd-bus does not use its default one, which ends the whole
    // connection when the match is refused.
    if (sd_bus_add_match_async(watched_, &raw, propertiesRule(path, interface).c_str(), handler,
                               &sd::ignoreReply, this) >= 0) {
      slot->reset(raw);
    }
  }
  // Set up after the matches, so that no change falls between them and the first reading.
  upower_.emplace(watched_, kUPower,
                  [this](const std::string& owner, bool /*first*/) { upowerChanged(owner); });
}

void UPowerSupply::stop() {
  daemonRead_.reset();
  deviceRead_.reset();
  upower_.reset();
  daemonMatch_.reset();
  deviceMatch_.reset();
  watched_ = nullptr;
  onChange_ = {};
  said_ = {};
  state_ = {};
}

void UPowerSupply::upowerChanged(const std::string& owner) {
  debugLine([&] {
    return owner.empty() ? std::string("UPower has gone")
                         : std::string(kUPower) + " is owned by " + owner;
  });
  // Answers still out belong to the previous owner; dropping their slots keeps them from
  // overwriting what the new one says.
  daemonRead_.reset();
  deviceRead_.reset();
  if (owner.empty()) {
    said_ = {};
    // Both slots are empty here, so this publishes the defaults at once: not on battery, no
    // charge.
    publish();
    return;
  }
  // A new owner's values replace the old ones as its answers come.
  readDaemon();
  readDisplayDevice();
}

void UPowerSupply::readDaemon() {
  static constexpr sd::MethodCall kGetAll{kUPower,  kUPowerPath, kProperties,
                                          "GetAll", "a{sv}",     kTimeout};
  auto message = sd::newMethodCall(watched_, kGetAll);
  if (!message || sd_bus_message_append(message->get(), "s", kUPower) < 0) return;
  auto slot = sd::callAsync(watched_, message->get(), kGetAll, [this](Result<sd::Message> reply) {
    // Emptied first, since publish() below would otherwise take this finished read for a pending
    // one and return.
    daemonRead_.reset();
    bool onBattery = false;
    // The value may have been set before the rest of the list failed to read, so it is put back to
    // false.
    if (!reply || readOnBattery(reply->get(), onBattery) <= 0) onBattery = false;
    said_.onBattery = onBattery;
    publish();
  });
  if (slot) daemonRead_ = std::move(*slot);
}

void UPowerSupply::readDisplayDevice() {
  static constexpr sd::MethodCall kGetAll{
      kUPower, kDisplayDevicePath, kProperties, "GetAll", "a{sv}", kTimeout};
  auto message = sd::newMethodCall(watched_, kGetAll);
  if (!message || sd_bus_message_append(message->get(), "s", kDevice) < 0) return;
  auto slot = sd::callAsync(watched_, message->get(), kGetAll, [this](Result<sd::Message> reply) {
    deviceRead_.reset();
    DisplayDevice device;
    if (!reply || readDevice(reply->get(), device) <= 0) device = {};
    said_.device = device;
    publish();
  });
  if (slot) deviceRead_ = std::move(*slot);
}

int UPowerSupply::onDaemonChanged(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  auto* self = static_cast<UPowerSupply*>(userdata);
  return sd::guarded(nullptr, [&] {
    std::string_view interface;
    // The order matters: reading the interface name moves the message on to the property list that
    // readOnBattery() expects next.
    if (!self->upower_ || !self->upower_->sentByOwner(m) || sd::read(m, interface) <= 0 ||
        interface != kUPower) {
      return 0;
    }
    bool onBattery = self->said_.onBattery;
    if (readOnBattery(m, onBattery) <= 0) {
      onBattery = false;
    } else if (invalidates(m, {"OnBattery"})) {
      // An invalidated property comes without its value, so it is asked for; publish() below then
      // waits for the answer.
      self->readDaemon();
    }
    self->said_.onBattery = onBattery;
    self->publish();
    return 0;
  });
}

int UPowerSupply::onDisplayDeviceChanged(sd_bus_message* m, void* userdata,
                                         sd_bus_error* /*error*/) {
  auto* self = static_cast<UPowerSupply*>(userdata);
  return sd::guarded(nullptr, [&] {
    std::string_view interface;
    if (!self->upower_ || !self->upower_->sentByOwner(m) || sd::read(m, interface) <= 0 ||
        interface != kDevice) {
      return 0;
    }
    // Starts from the values known so far, as a signal carries only what changed: a new Percentage
    // alone keeps present and type.
    DisplayDevice device = self->said_.device;
    if (readDevice(m, device) <= 0) {
      device = {};
    } else if (invalidates(m, {"Percentage", "IsPresent", "Type"})) {
      self->readDisplayDevice();
    }
    self->said_.device = device;
    self->publish();
    return 0;
  });
}

void UPowerSupply::publish() {
  // Half a reading is none: on battery before the charge is known would be a state UPower never
  // was in.
  if (daemonRead_ || deviceRead_) return;
  State now{said_.onBattery, std::nullopt};
  const DisplayDevice& device = said_.device;
  const bool battery = device.present && (device.type == kBattery || device.type == kUps);
  if (battery && device.percentage && std::isfinite(*device.percentage) &&
      *device.percentage >= 0.0 && *device.percentage <= 100.0) {
    now.percentage = device.percentage;
  }
  // NaN never gets into a State, which matters here: it equals nothing, itself included, and each
  // signal would count as a change.
  if (now == state_) return;
  state_ = now;
  debugLine([&] { return "the power supply: " + describe(state_); });
  if (onChange_) onChange_();
}

}  // namespace tarnwick
