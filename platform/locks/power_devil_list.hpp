// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// KDE's PowerDevil's list of inhibitions (its PolicyAgent): the property ActiveInhibitions of
// the PowerDevil releases after Plasma 6.3, with kinds, or ListInhibitions of Plasma 5.27 and
// 6.3, without. It says when the list changes (InhibitionsChanged, PropertiesChanged).
//
// What each entry of ListInhibitions keeps awake is learnt from the call that took it, where it
// was seen: the bus is monitored (org.freedesktop.DBus.Monitoring) for calls of
// PolicyAgent.AddInhibition, which says its kinds (ksmserver hands org.freedesktop.ScreenSaver's
// inhibitions on through it, as ChangeScreenSettings), and of PowerDevil's
// org.freedesktop.PowerManagement.Inhibit (system sleep). An entry taken before the program
// started, or on a bus that refuses a monitor, is judged by when it came (judgeKdeList).

#include <string>
#include <vector>

#include "platform/locks/desktop_list_reader.hpp"

namespace tarnwick {

class PowerDevilList final : public FollowedServiceList {
 public:
  PowerDevilList(sd_bus* bus, std::chrono::microseconds timeout, Changed changed);
  ~PowerDevilList() override;

  // Whether the bus's monitor shows the calls that take PowerDevil's inhibitions.
  [[nodiscard]] bool watchesCalls() const { return callsWatched_; }

 private:
  bool ask() override;
  void ownerChanged(const std::string& owner) override;
  void readActive(Result<sd::Message> reply);
  bool askList();
  void readList(Result<sd::Message> reply);
  void judge(std::vector<DesktopListEntry> list, bool screenKept);
  void followCalls();
  void stopFollowingCalls();
  static int onCall(sd_bus_message* m, void* userdata, sd_bus_error* error);

  // Learnt from the present owner: Plasma 5 has ListInhibitions where Plasma 6 has the property
  // ActiveInhibitions.
  bool listOnly_ = false;
  KdeJudgements judgements_;
  SeenTakings seen_;
  // The calls are seen on a connection of its own that monitors the bus (declared before its
  // slots, which go first).
  sd::Bus monitor_;
  sd::Slot callFilter_;
  sd::Slot monitoring_;
  bool callsWatched_ = false;  // the bus made the connection its monitor
};

}  // namespace tarnwick
