// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/locks/session_blockers.hpp"

#include <string_view>

namespace tarnwick {

// The engine names each list by its service's bus name.
static_assert(busNameOf(DesktopList::gnomeSession) ==
              std::string_view(session::kGnomeSessionManager.name));
static_assert(busNameOf(DesktopList::powerDevil) == std::string_view(session::kPowerDevil.name));
static_assert(busNameOf(DesktopList::xfcePower) ==
              std::string_view(session::kPowerManagement.name));

// onChange_ is declared before the three readers, so it is already a valid, empty function if one
// of them reports while being built. The order of lists_ is the order of the entries in
// blockers().
SessionBlockers::SessionBlockers(sd_bus* bus, std::chrono::microseconds timeout)
    : gnome_(bus, timeout, [this] { changed(); }),
      kde_(bus, timeout, [this] { changed(); }),
      xfce_(bus, timeout, [this] { changed(); }),
      lists_{&gnome_, &kde_, &xfce_} {}

void SessionBlockers::subscribe(std::function<void()> onChange) { onChange_ = std::move(onChange); }

void SessionBlockers::changed() {
  // A change that comes before subscribe() is told to no one, nor kept for later.
  if (onChange_) onChange_();
}

void SessionBlockers::readUnannounced() {
  for (DesktopListReader* list : lists_) list->readUnannounced();
}

std::vector<SessionBlockers::Blocker> SessionBlockers::blockers() const {
  std::vector<Blocker> all;
  for (const DesktopListReader* list : lists_) {
    for (const Blocker& blocker : list->list()) {
      if (isAnothers(blocker)) all.push_back(blocker);
    }
  }
  return all;
}

void DesktopAssertionTable::read(Read done) {
  logind_.listInhibitors([this, done](Result<sd::Message> reply) {
    if (!reply) return done(reply.error());
    done(combine(reply->get()));
  });
}

Result<std::vector<Inhibition>> DesktopAssertionTable::combine(sd_bus_message* reply) {
  // The entries' texts are the reply's; the room for them is kept from one reading to the next.
  entries_.clear();
  const Status read =
      forEachInhibitor(reply, [this](const InhibitorEntry& entry) { entries_.push_back(entry); });
  if (!read) {
    // The reading can fail after some entries, so the partial list is dropped; heldBack_ keeps its
    // value from the last reading that succeeded.
    entries_.clear();
    return read.error();
  }
  // Until logind has answered a request for a weak lock, takesWeakLocks() is empty and counts as
  // no.
  const DesktopFacts facts{session_.gnomePresent(), ownPid_,
                           ownLocks_.takesWeakLocks().value_or(false)};
  DesktopTable table = combineDesktopTable(entries_, session_.blockers(), facts);
  // Emptied before the reply can go, so that no view into it is left behind.
  entries_.clear();
  heldBack_ = table.heldBack;
  // A member of a local is not moved on return by itself; without std::move the vector would be
  // copied.
  return std::move(table.inhibitions);
}

}  // namespace tarnwick
