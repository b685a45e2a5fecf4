// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// The program's tray item as a StatusNotifierItem on the session bus, with its menu exported
// through com.canonical.dbusmenu. The tray host draws both; what the person does with them goes
// to the shell as intents. The item keeps the last view the shell published and tells the host
// only what changed.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/error.hpp"
#include "platform/bus/sd_bus.hpp"
#include "platform/tray/dbusmenu.hpp"
#include "platform/tray/glyphs.hpp"
#include "shell/ports.hpp"

namespace tarnwick {

class StatusNotifierItem final : public TrayItem {
 public:
  static constexpr const char* kItemPath = "/StatusNotifierItem";
  static constexpr const char* kMenuPath = "/MenuBar";
  static constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

  // Exports the item on `sessionBus`, which is attached to `loop` and outlives the item, and
  // registers it with the tray's watcher whenever one has the watcher's name.
  static Result<std::unique_ptr<StatusNotifierItem>> create(sd_bus* sessionBus, sd_event* loop,
                                                            std::string iconThemePath);
  ~StatusNotifierItem() override;
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  void publish(const TrayView& view) override;
  // Plasma gives a token (ProvideXdgActivationToken) before it calls Activate, SecondaryActivate
  // or ContextMenu, or opens the menu; none with a choice made in the menu. An empty one, as
  // Plasma gives under X11, is no token.
  void listen(TrayIntents* intents) override { intents_ = intents; }

 private:
  StatusNotifierItem(sd_bus* bus, sd_event* loop, std::string iconThemePath);

  void registerWithWatcher();
  void registered(const Result<sd::Message>& reply);
  void retryRegistration();
  void watcherChanged(const std::string& owner);
  void emit(const char* member);
  // Body of the tooltip: the problem while there is one, or else the status text.
  [[nodiscard]] const std::string& toolTipText() const;

  static const sd_bus_vtable kVtable[];

  static int onGetProperty(sd_bus* bus, const char* path, const char* interface,
                           const char* property, sd_bus_message* reply, void* userdata,
                           sd_bus_error* error);
  static int onActivate(sd_bus_message* call, void* userdata, sd_bus_error* error);
  static int onContextMenu(sd_bus_message* call, void* userdata, sd_bus_error* error);
  static int onIgnored(sd_bus_message* call, void* userdata, sd_bus_error* error);
  static int onActivationToken(sd_bus_message* call, void* userdata, sd_bus_error* error);
  static int onRetry(sd_event_source* source, std::uint64_t usec, void* userdata);

  sd_bus* bus_;
  sd_event* loop_;
  std::string iconThemePath_;
  // What the host is shown: the last view published, but for the menu, which the exporter keeps.
  TrayView shown_;
  TrayIntents* intents_ = nullptr;
  int registrationAttempts_ = 0;
  GlyphPixmaps pixmaps_;

  std::unique_ptr<DBusMenuExporter> menu_;
  sd::Slot object_;
  std::optional<sd::NameOwnerWatch> watcher_;
  sd::Slot registration_;  // the pending RegisterStatusNotifierItem call, if any
  sd::Source retryTimer_;
};

// Where the glyphs' icon theme folder is: installed beside the program, or in the source tree
// it was built from.
[[nodiscard]] std::string iconThemePath();

}  // namespace tarnwick
