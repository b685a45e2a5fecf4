// SPDX-License-Identifier: GPL-3.0-or-later

// An application that D-Bus can bring to the front, as a test holds it: it owns the bus name its
// desktop entry promises and answers org.freedesktop.Application.Activate at the object path
// that goes with it, recording the platform data of every call.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/tests/support/bus_loop.hpp"

namespace tarnwick::testing {

class ApplicationStandIn {
 public:
  // The entries of one call's platform data whose values are strings ("activation-token"...),
  // and how many entries it had in all.
  struct Activation {
    std::map<std::string, std::string> strings;
    unsigned entries = 0;
  };

  // Owns `busName` ("org.example.Viewer") on the bus at `address`, with its object at the path
  // freedesktop.org's D-Bus activation derives from it (/org/example/Viewer). Throws
  // std::runtime_error if it cannot.
  ApplicationStandIn(const std::string& address, const std::string& busName);
  ~ApplicationStandIn();
  ApplicationStandIn(const ApplicationStandIn&) = delete;
  ApplicationStandIn& operator=(const ApplicationStandIn&) = delete;

  // Serves the connection until `count` calls have come in all; false at the deadline.
  bool waitForActivations(std::size_t count,
                          std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // The calls that have come in so far, the first first.
  const std::vector<Activation>& activations() const { return activations_; }
  sd_bus* bus() const { return bus_.get(); }

  // Reads the platform data (a{sv}) that `message` is at.
  static Activation readPlatformData(sd_bus_message* message);

 private:
  static int onMessage(sd_bus_message* message, void* userdata, sd_bus_error* error);

  UnflushedBus bus_;
  sd::Slot object_;
  std::vector<Activation> activations_;
};

}  // namespace tarnwick::testing
