// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/locks/desktop_list_reader.hpp"

namespace tarnwick {

// Follows the owner of a service's name and keeps the list last read from it. A new owner, or a
// signal from the present one, leads to read(), where the derived class's ask() sends its calls
// through call(). Their replies lead to finish(), which commits the result and reads once more if
// a change came meanwhile. With a null bus no watch is made, so owner() stays empty and nothing is
// read.
FollowedServiceList::FollowedServiceList(sd_bus* bus, const session::Service& service,
                                         std::initializer_list<Signal> changes,
                                         std::chrono::microseconds timeout, Changed changed)
    : bus_(bus), timeout_(timeout), changed_(std::move(changed)) {
  if (bus_ == nullptr) return;
  for (const Signal& signal : changes) {
    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal_async(
            bus_, &slot, service.name, signal.path, signal.interface, signal.member,
            &FollowedServiceList::onSignal, [](sd_bus_message*, void*, sd_bus_error*) { return 0; },
            this) >= 0) {
      signals_.emplace_back(slot);
    }
  }
  watch_.emplace(bus_, service.name, [this](const std::string& owner, bool /*first*/) {
    // Whatever was being read came from the owner before.
    calls_.clear();
    reading_ = false;
    readAgain_ = false;
    ownerChanged(owner);
    if (owner.empty()) {
      commit({});
    } else {
      read();
    }
  });
}

FollowedServiceList::~FollowedServiceList() = default;

const std::string& FollowedServiceList::owner() const {
  // The function returns a reference, so the empty name needs storage that outlives the call.
  static const std::string nobody;
  return watch_ ? watch_->owner() : nobody;
}

int FollowedServiceList::onSignal(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  auto* self = static_cast<FollowedServiceList*>(userdata);
  if (!self->watch_ || !self->watch_->sentByOwner(m)) return 0;
  self->read();
  return 0;
}

void FollowedServiceList::read() {
  // Signals that come during a read fold into one flag: three of them lead to one further read,
  // not three.
  if (reading_) {
    readAgain_ = true;
    return;
  }
  if (!hasList()) return;
  reading_ = true;
  // With nothing asked, no reply would come to end the read, and reading_ would stay true and hold
  // back later ones.
  if (!ask()) finish({});
}

// The list is committed, and a change that came meanwhile is read afresh.
void FollowedServiceList::finish(std::vector<DesktopListEntry> list) {
  reading_ = false;
  calls_.clear();
  commit(std::move(list));
  if (readAgain_) {
    readAgain_ = false;
    read();
  }
}

void FollowedServiceList::commit(std::vector<DesktopListEntry> list) {
  // A read that finds the same entries in the same order ends here, without running changed_.
  if (list == list_) return;
  list_ = std::move(list);
  if (changed_) changed_();
}

bool FollowedServiceList::call(const char* path, const char* interface, const char* member,
                               const char* replySignature, sd::Replied replied,
                               const std::function<int(sd_bus_message*)>& append) {
  const sd::MethodCall method{owner().c_str(), path, interface, member, replySignature, timeout_};
  auto message = sd::newMethodCall(bus_, method);
  if (!message) return false;
  if (append && append(message->get()) < 0) return false;
  auto slot = sd::callAsync(bus_, message->get(), method, std::move(replied));
  if (!slot) return false;
  calls_.push_back(std::move(*slot));
  return true;
}

}  // namespace tarnwick
