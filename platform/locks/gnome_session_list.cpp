// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/locks/gnome_session_list.hpp"

namespace tarnwick {
namespace {

// Reads the list in two stages: ask() fetches the object paths, then askParts() sends three calls
// for each object. Each answer runs askParts() again, which sends more calls or ends the read with
// finish(). Answers may come in any order, as each carries the index of its entry in found_ and
// the field it fills.
constexpr const session::Service& kService = session::kGnomeSessionManager;
constexpr const char* kInhibitor = "org.gnome.SessionManager.Inhibitor";

}  // namespace

GnomeSessionList::GnomeSessionList(sd_bus* bus, std::chrono::microseconds timeout, Changed changed)
    : FollowedServiceList(bus, kService,
                          {{kService.path, kService.interface, "InhibitorAdded"},
                           {kService.path, kService.interface, "InhibitorRemoved"},
                           {kService.path, "org.freedesktop.DBus.Properties", "PropertiesChanged"}},
                          timeout, std::move(changed)) {}

bool GnomeSessionList::ask() {
  // A read cut short by a change of owner leaves its paths and counts behind, because its replies
  // are dropped; an old count would keep this read from ending.
  found_.clear();
  paths_.clear();
  nextPath_ = 0;
  outstanding_ = 0;
  return call(kService.path, kService.interface, "GetInhibitors", "ao",
              [this](Result<sd::Message> reply) {
                if (reply && sd_bus_message_enter_container(reply->get(), 'a', "o") > 0) {
                  const char* path = nullptr;
                  while (paths_.size() < kDesktopListLimit &&
                         sd_bus_message_read_basic(reply->get(), 'o', &path) > 0) {
                    paths_.emplace_back(path);
                  }
                }
                found_.assign(paths_.size(),
                              DesktopListEntry{DesktopList::gnomeSession, "", "", false, false});
                askParts();  // which ends the read when there is nothing to ask
              });
}

// Asks the inhibitor objects for their application id, reason and flags, a few objects at a
// time: a bus daemon refuses a client too many calls at once.
void GnomeSessionList::askParts() {
  static constexpr const char* kMembers[] = {"GetAppId", "GetReason", "GetFlags"};
  static constexpr const char* kTypes[] = {"s", "s", "u"};
  constexpr std::size_t kInFlight = std::size_t{16} * 3;
  // An object is started only when all three of its calls fit under the limit of 48: at 45
  // outstanding one more goes out, at 46 it waits for another answer.
  while (outstanding_ + 3 <= kInFlight && nextPath_ < paths_.size()) {
    const std::size_t index = nextPath_++;
    for (int field = 0; field < 3; ++field) {
      const auto answered = [this, index, field](Result<sd::Message> answer) {
        DesktopListEntry& entry = found_[index];
        const char* text = nullptr;
        std::uint32_t flags = 0;
        if (!answer) {
          // The field stays empty.
        } else if (field == 0 && sd_bus_message_read_basic(answer->get(), 's', &text) > 0) {
          entry.name = text;
        } else if (field == 1 && sd_bus_message_read_basic(answer->get(), 's', &text) > 0) {
          entry.reason = text;
        } else if (field == 2 && sd_bus_message_read_basic(answer->get(), 'u', &flags) > 0) {
          entry.display = (flags & session::kGnomeInhibitIdle) != 0;
          entry.system = (flags & session::kGnomeInhibitSuspend) != 0;
        }
        --outstanding_;
        askParts();
      };
      // A call that could not be made gets no answer, so it is not counted and its field keeps the
      // default.
      if (call(paths_[index].c_str(), kInhibitor, kMembers[field], kTypes[field], answered)) {
        ++outstanding_;
      }
    }
  }
  // None outstanding means the loop above stopped for want of paths, so every object is done. This
  // stays the last step, as finish() may start the next read, which resets these members.
  if (outstanding_ == 0) finish(std::move(found_));
}

}  // namespace tarnwick
