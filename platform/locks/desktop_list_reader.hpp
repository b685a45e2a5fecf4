// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// One desktop service's own list of inhibitions, read from the session bus: when the service
// appears, and again whenever it says its list changed, without blocking the loop.

#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "engine/desktop_lists.hpp"
#include "platform/bus/sd_bus.hpp"
#include "platform/locks/session_services.hpp"

namespace tarnwick {

class DesktopListReader {
 public:
  virtual ~DesktopListReader() = default;
  // The list as last read, as the service gives it (the program's own entries too); empty while
  // nobody has the service's name.
  [[nodiscard]] virtual const std::vector<DesktopListEntry>& list() const = 0;
  // Whether the service is on the bus.
  [[nodiscard]] virtual bool present() const = 0;
  // Reads the list again where the service does not say when it changes; nothing elsewhere.
  virtual void readUnannounced() {}
};

// What every reader does the same way: it follows who owns the service's name, reads the list
// when an owner comes and whenever the owner sends one of the signals that say it changed (one
// read at a time: a change during a read is read afresh after it), keeps it, and runs `changed`
// when it is not what it was. A reader's own part is how a read asks (ask()).
class FollowedServiceList : public DesktopListReader {
 public:
  using Changed = std::function<void()>;
  struct Signal {
    const char* path;
    const char* interface;
    const char* member;
  };

  ~FollowedServiceList() override;
  FollowedServiceList(const FollowedServiceList&) = delete;
  FollowedServiceList& operator=(const FollowedServiceList&) = delete;

  [[nodiscard]] const std::vector<DesktopListEntry>& list() const final { return list_; }
  [[nodiscard]] bool present() const final { return !owner().empty(); }

 protected:
  // Follows `service` on `bus` (null: nothing) from now on; the bus must outlive this object and
  // be served by the caller's loop.
  FollowedServiceList(sd_bus* bus, const session::Service& service,
                      std::initializer_list<Signal> changes, std::chrono::microseconds timeout,
                      Changed changed);

  // Reads the list now, or once the read in progress ends.
  void read();
  // Starts a read, which ends with finish(); false when nothing could be asked (the read then
  // ends with an empty list).
  virtual bool ask() = 0;
  // Whether the present owner has a list to read at all.
  [[nodiscard]] virtual bool hasList() const { return true; }
  // The name has a new owner (empty: nobody): what was learnt of the one before goes. Any read
  // of the one before is over already.
  virtual void ownerChanged(const std::string& /*owner*/) {}
  // Ends the read in progress with what it found.
  void finish(std::vector<DesktopListEntry> list);

  // Calls `member` at the present owner for the read in progress, which owns the call: the reply
  // goes to `replied` unless the read ended first. `append` adds the arguments. False when the
  // call could not be made.
  bool call(const char* path, const char* interface, const char* member, const char* replySignature,
            sd::Replied replied, const std::function<int(sd_bus_message*)>& append = {});

  [[nodiscard]] sd_bus* bus() const { return bus_; }
  [[nodiscard]] std::chrono::microseconds timeout() const { return timeout_; }
  [[nodiscard]] const std::string& owner() const;

 private:
  static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error* error);
  void commit(std::vector<DesktopListEntry> list);

  sd_bus* bus_;
  std::chrono::microseconds timeout_;
  Changed changed_;
  std::vector<DesktopListEntry> list_;
  bool reading_ = false;
  bool readAgain_ = false;
  std::vector<sd::Slot> calls_;  // the read in progress's
  std::vector<sd::Slot> signals_;
  std::optional<sd::NameOwnerWatch> watch_;
};

}  // namespace tarnwick
