#pragma once

// The status item as a StatusNotifierItem on the session bus, with its menu exported through
// com.canonical.dbusmenu. The tray host draws both.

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

class StatusNotifierItem final : public StatusBar,
                                 public StatusItem,
                                 public StatusButton,
                                 public InputEvents {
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

  std::shared_ptr<StatusItem> statusItem() override;

  StatusButton* button() override { return this; }
  void setMenu(std::shared_ptr<Menu> menu) override;

  void setImage(std::string_view symbolName, std::string_view description) override;
  void setAction(std::function<void()> action) override { action_ = std::move(action); }
  // NeedsAttention while there is a problem, with the problem as the tooltip's text.
  void setProblem(std::optional<std::string> problem) override;
  // Shown in the tooltip while there is no problem.
  void setStatusText(std::optional<std::string> text) override;
  // Plasma gives one (ProvideXdgActivationToken) before it calls Activate, SecondaryActivate or
  // ContextMenu, or opens the menu; none with a choice made in the menu. An empty one, as Plasma
  // gives under X11, is no token.
  void setActivationTokenReceiver(std::function<void(std::string)> receive) override {
    tokenReceiver_ = std::move(receive);
  }
  // The tray shows the menu when it chooses; there is nothing to wait for here.
  void performClick() override {}

  [[nodiscard]] std::optional<Type> currentEventType() const override { return currentEvent_; }
  // No desktop tells an item which keys are held.
  [[nodiscard]] bool controlKeyHeld() const override { return false; }

  // Runs each time the tray is about to show the menu, after it was built: what changes
  // without saying so can be looked at again then.
  std::function<void()> onMenuOpening;

 private:
  StatusNotifierItem(sd_bus* bus, sd_event* loop, std::string iconThemePath);

  // Runs the button's action as the tray's click of that kind.
  void click(Type type);
  int replyThenClick(sd_bus_message* call, Type type, sd_bus_error* error);
  void registerWithWatcher();
  void retryRegistration();
  void watcherChanged(const std::string& owner);
  void menuOpening();
  void exportFreshMenu();
  void refreshTraysCopy();
  void menuClosed();

  static const sd_bus_vtable kVtable[];

  static int onGetProperty(sd_bus* bus, const char* path, const char* interface,
                           const char* property, sd_bus_message* reply, void* userdata,
                           sd_bus_error* error);
  static int onActivate(sd_bus_message* call, void* userdata, sd_bus_error* error);
  static int onContextMenu(sd_bus_message* call, void* userdata, sd_bus_error* error);
  static int onIgnored(sd_bus_message* call, void* userdata, sd_bus_error* error);
  static int onActivationToken(sd_bus_message* call, void* userdata, sd_bus_error* error);
  static int onRegistered(sd_bus_message* reply, void* userdata, sd_bus_error* error);
  static int onRetry(sd_event_source* source, std::uint64_t usec, void* userdata);

  sd_bus* bus_;
  sd_event* loop_;
  std::string iconThemePath_;
  std::string iconName_ = "pill";
  std::string title_ = "Tarnwick";
  std::optional<std::string> problem_;
  std::optional<std::string> statusText_;
  std::function<void()> action_;
  std::function<void(std::string)> tokenReceiver_;
  std::optional<Type> currentEvent_;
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
