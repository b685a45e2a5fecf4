// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// GNOME's (and Cinnamon's) session manager's list of inhibitions: GetInhibitors names the
// Inhibitor objects, each of which is asked for its application id, reason and flags. The
// manager says when the list changes (InhibitorAdded, InhibitorRemoved).

#include <cstddef>
#include <string>
#include <vector>

#include "platform/locks/desktop_list_reader.hpp"

namespace tarnwick {

class GnomeSessionList final : public FollowedServiceList {
 public:
  GnomeSessionList(sd_bus* bus, std::chrono::microseconds timeout, Changed changed);

 private:
  bool ask() override;
  void askParts();

  // The read in progress: the list, an entry for each of the objects, filled in as their
  // answers come.
  std::vector<DesktopListEntry> found_;
  std::vector<std::string> paths_;
  std::size_t nextPath_ = 0;  // the first one not asked yet
  std::size_t outstanding_ = 0;
};

}  // namespace tarnwick
