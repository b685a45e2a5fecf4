// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// Xfce's power manager's list of inhibitions: GetInhibitors names the applications, each of
// which it holds off blanking and sleep for. It says nothing when the list changes: the list is
// read again when asked to (readUnannounced). KDE's power manager has the same name, and no
// such list.

#include "platform/locks/desktop_list_reader.hpp"

namespace tarnwick {

class XfcePowerList final : public FollowedServiceList {
 public:
  XfcePowerList(sd_bus* bus, std::chrono::microseconds timeout, Changed changed);

  void readUnannounced() override;

 private:
  bool ask() override;
  [[nodiscard]] bool hasList() const override { return !noList_; }
  void ownerChanged(const std::string& owner) override;

  bool noList_ = false;  // the present owner has no GetInhibitors
};

}  // namespace tarnwick
