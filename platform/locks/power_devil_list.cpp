// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/locks/power_devil_list.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

namespace tarnwick {
namespace {

constexpr const session::Service& kService = session::kPowerDevil;
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// The calls that take PowerDevil's inhibitions, as the bus's monitor is asked for them: the
// PolicyAgent's own, and the freedesktop.org door PowerDevil keeps under its other name.
constexpr const char* kCalls[] = {
    "type='method_call',interface='org.kde.Solid.PowerManagement.PolicyAgent',"
    "member='AddInhibition'",
    "type='method_call',interface='org.freedesktop.PowerManagement.Inhibit',member='Inhibit'"};
// PowerDevil's flag of an inhibition in force, and its policy of the screen's power.
constexpr std::uint32_t kActive = 1;
constexpr std::uint32_t kChangeScreenSettings = 4;

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

}  // namespace

PowerDevilList::PowerDevilList(sd_bus* bus, std::chrono::microseconds timeout, Changed changed)
    : FollowedServiceList(bus, kService,
                          {{kService.path, kService.interface, "InhibitionsChanged"},
                           {kService.path, kProperties, "PropertiesChanged"}},
                          timeout, std::move(changed)) {}

PowerDevilList::~PowerDevilList() = default;

void PowerDevilList::ownerChanged(const std::string& owner) {
  listOnly_ = false;
  judgements_ = {};
  seen_.clear();
  if (owner.empty()) {
    stopFollowingCalls();
  } else {
    followCalls();
  }
}

bool PowerDevilList::ask() {
  if (listOnly_) return askList();
  return call(
      kService.path, kProperties, "Get", "v",
      [this](Result<sd::Message> reply) { readActive(std::move(reply)); },
      [](sd_bus_message* m) {
        return sd_bus_message_append(m, "ss", kService.interface, "ActiveInhibitions");
      });
}

void PowerDevilList::readActive(Result<sd::Message> reply) {
  if (!reply && !reply.error().name.empty()) {
    // An error of the peer's: Plasma 5, whose list is asked for instead.
    if (!askList()) finish({});
    return;
  }
  // A list with kinds: no calls need watching.
  stopFollowingCalls();
  std::vector<DesktopListEntry> list;
  if (reply && sd_bus_message_enter_container(reply->get(), 'v', "a(ssssu)") > 0 &&
      sd_bus_message_enter_container(reply->get(), 'a', "(ssssu)") > 0) {
    const char* what = nullptr;
    const char* who = nullptr;
    const char* why = nullptr;
    const char* mode = nullptr;
    std::uint32_t flags = 0;
    while (list.size() < kDesktopListLimit &&
           sd_bus_message_read(reply->get(), "(ssssu)", &what, &who, &why, &mode, &flags) > 0) {
      if ((flags & kActive) == 0) continue;
      list.push_back(DesktopListEntry{DesktopList::powerDevil, who, why, contains(what, "idle"),
                                      contains(what, "sleep")});
    }
  }
  finish(std::move(list));
}

// Plasma 5's list: application and reason, a(ss) (introspected as a{ss}, and read as either),
// without kinds. Every inhibition holds off suspend: PowerDevil suspends for none of them,
// ChangeScreenSettings ones too. Whether any keeps the screen on is asked after
// (HasInhibition), and judged entry by entry (judgeKdeList).
bool PowerDevilList::askList() {
  return call(kService.path, kService.interface, "ListInhibitions", nullptr,
              [this](Result<sd::Message> reply) { readList(std::move(reply)); });
}

void PowerDevilList::readList(Result<sd::Message> reply) {
  if (!reply) {
    finish({});
    return;
  }
  listOnly_ = true;
  sd_bus_message* m = reply->get();
  std::vector<DesktopListEntry> list;
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, &type, &contents) > 0 && type == 'a' &&
      (std::string_view(contents) == "(ss)" || std::string_view(contents) == "{ss}") &&
      sd_bus_message_enter_container(m, 'a', contents) > 0) {
    const char entry = contents[0] == '(' ? 'r' : 'e';
    while (list.size() < kDesktopListLimit && sd_bus_message_enter_container(m, entry, "ss") > 0) {
      const char* who = nullptr;
      const char* why = nullptr;
      if (sd_bus_message_read(m, "ss", &who, &why) < 0 || sd_bus_message_exit_container(m) < 0) {
        break;
      }
      list.push_back(DesktopListEntry{DesktopList::powerDevil, who, why, false, true});
    }
  }
  if (list.empty()) {
    judge(std::move(list), false);
    return;
  }
  // The list waits in the call for the answer.
  auto waiting = std::make_shared<std::vector<DesktopListEntry>>(std::move(list));
  const bool asked = call(
      kService.path, kService.interface, "HasInhibition", "b",
      [this, waiting](Result<sd::Message> answer) {
        int screen = 0;
        if (!answer || sd_bus_message_read_basic(answer->get(), 'b', &screen) <= 0) screen = 0;
        judge(std::move(*waiting), screen != 0);
      },
      [](sd_bus_message* call) {
        return sd_bus_message_append_basic(call, 'u', &kChangeScreenSettings);
      });
  if (!asked) judge(std::move(*waiting), false);
}

void PowerDevilList::judge(std::vector<DesktopListEntry> list, bool screenKept) {
  KdeJudged judged = judgeKdeList(judgements_, std::move(list), std::move(seen_), screenKept);
  judgements_ = std::move(judged.judgements);
  seen_ = std::move(judged.seen);
  finish(std::move(judged.list));
}

// Monitors the bus for the calls that take PowerDevil's inhibitions, from PowerDevil's coming
// on, on a connection of its own to the same bus and loop. A bus that will not have a monitor
// (BecomeMonitor refused) leaves the kinds to judgeKdeList.
void PowerDevilList::followCalls() {
  if (monitor_) return;
  static constexpr sd::MethodCall kBecomeMonitor{"org.freedesktop.DBus",
                                                 "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus.Monitoring",
                                                 "BecomeMonitor",
                                                 "",
                                                 {}};
  const char* address = nullptr;
  sd_event* loop = sd_bus_get_event(bus());
  if (loop == nullptr || sd_bus_get_address(bus(), &address) < 0) return;
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) return;
  sd::Bus monitor(raw);
  if (sd_bus_set_address(raw, address) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
      sd_bus_set_monitor(raw, 1) < 0 || sd_bus_start(raw) < 0 ||
      sd_bus_attach_event(raw, loop, SD_EVENT_PRIORITY_NORMAL) < 0) {
    return;
  }
  sd::MethodCall becomeMonitor = kBecomeMonitor;
  becomeMonitor.timeout = timeout();
  auto call = sd::newMethodCall(raw, becomeMonitor);
  if (!call) return;
  if (sd_bus_message_open_container(call->get(), 'a', "s") < 0) return;
  for (const char* rule : kCalls) {
    if (sd_bus_message_append_basic(call->get(), 's', rule) < 0) return;
  }
  if (sd_bus_message_close_container(call->get()) < 0 ||
      sd_bus_message_append(call->get(), "u", std::uint32_t{0}) < 0) {
    return;
  }
  sd_bus_slot* filter = nullptr;
  if (sd_bus_add_filter(raw, &filter, &PowerDevilList::onCall, this) < 0) return;
  sd::Slot filterSlot(filter);
  auto monitoring =
      sd::callAsync(raw, call->get(), becomeMonitor,
                    [this](Result<sd::Message> reply) { callsWatched_ = reply.ok(); });
  if (!monitoring) return;
  monitoring_ = std::move(*monitoring);
  callFilter_ = std::move(filterSlot);
  monitor_ = std::move(monitor);
}

void PowerDevilList::stopFollowingCalls() {
  callsWatched_ = false;
  callFilter_.reset();
  monitoring_.reset();
  monitor_.reset();
}

int PowerDevilList::onCall(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  auto* self = static_cast<PowerDevilList*>(userdata);
  std::uint32_t types = 0;
  const char* who = nullptr;
  const char* why = nullptr;
  bool screen = false;
  if (sd_bus_message_is_method_call(m, kService.interface, "AddInhibition") > 0) {
    if (sd_bus_message_read(m, "uss", &types, &who, &why) < 0) return 0;
    screen = (types & kChangeScreenSettings) != 0;
  } else if (sd_bus_message_is_method_call(m, session::kPowerManagement.interface, "Inhibit") > 0) {
    // PowerDevil's door for system sleep alone.
    if (sd_bus_message_read(m, "ss", &who, &why) < 0) return 0;
  } else {
    return 0;
  }
  noteTaking(self->seen_, who, why, screen);
  return 0;
}

}  // namespace tarnwick
