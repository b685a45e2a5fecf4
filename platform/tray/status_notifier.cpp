// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/tray/status_notifier.hpp"

#include <exception>
#include <filesystem>

#include "platform/bus/debug_log.hpp"
#include "platform/files/autostart.hpp"
#include "platform/tray/glyphs.hpp"

namespace tarnwick {
namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr auto kWatcherTimeout = std::chrono::seconds(2);
// A watcher that owns its name but fails the registration (not ready yet, half started) gets a
// few more tries, further apart each time; a tray that restarts starts the count again.
constexpr int kMaxRegistrationAttempts = 5;
constexpr auto kFirstRetryDelay = std::chrono::milliseconds(500);
constexpr std::size_t kMaxActivationToken = 1024;

const std::string kNoText;

constexpr auto kEmitsChange = SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE;
constexpr auto kConst = SD_BUS_VTABLE_PROPERTY_CONST;

#define TARNWICK_PROPERTY(name, signature, flags) \
  SD_BUS_PROPERTY(name, signature, &StatusNotifierItem::onGetProperty, 0, flags)

int appendPixmaps(sd_bus_message* reply, const std::vector<Pixmap>& pixmaps) {
  int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
  for (const Pixmap& pixmap : pixmaps) {
    if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "iiay");
    if (r >= 0) r = sd_bus_message_append(reply, "ii", pixmap.width, pixmap.height);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', pixmap.argb.data(), pixmap.argb.size());
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

}  // namespace

// Declared in the order hosts tend to read them; the types are the ones hosts insist on.
const sd_bus_vtable StatusNotifierItem::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    TARNWICK_PROPERTY("Category", "s", kConst),
    TARNWICK_PROPERTY("Id", "s", kConst),
    TARNWICK_PROPERTY("Title", "s", kEmitsChange),
    TARNWICK_PROPERTY("Status", "s", kEmitsChange),
    TARNWICK_PROPERTY("WindowId", "i", kConst),
    TARNWICK_PROPERTY("IconThemePath", "s", kConst),
    TARNWICK_PROPERTY("IconName", "s", kEmitsChange),
    TARNWICK_PROPERTY("IconPixmap", "a(iiay)", kEmitsChange),
    TARNWICK_PROPERTY("OverlayIconName", "s", kConst),
    TARNWICK_PROPERTY("OverlayIconPixmap", "a(iiay)", kConst),
    TARNWICK_PROPERTY("AttentionIconName", "s", kConst),
    TARNWICK_PROPERTY("AttentionIconPixmap", "a(iiay)", kConst),
    TARNWICK_PROPERTY("AttentionMovieName", "s", kConst),
    TARNWICK_PROPERTY("ToolTip", "(sa(iiay)ss)", kEmitsChange),
    TARNWICK_PROPERTY("ItemIsMenu", "b", kConst),
    TARNWICK_PROPERTY("Menu", "o", kConst),
    SD_BUS_METHOD_WITH_ARGS("Activate", SD_BUS_ARGS("i", x, "i", y), SD_BUS_NO_RESULT,
                            &StatusNotifierItem::onActivate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("ContextMenu", SD_BUS_ARGS("i", x, "i", y), SD_BUS_NO_RESULT,
                            &StatusNotifierItem::onContextMenu, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("SecondaryActivate", SD_BUS_ARGS("i", x, "i", y), SD_BUS_NO_RESULT,
                            &StatusNotifierItem::onIgnored, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("Scroll", SD_BUS_ARGS("i", delta, "s", orientation), SD_BUS_NO_RESULT,
                            &StatusNotifierItem::onIgnored, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("ProvideXdgActivationToken", SD_BUS_ARGS("s", token), SD_BUS_NO_RESULT,
                            &StatusNotifierItem::onActivationToken, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL_WITH_ARGS("NewStatus", SD_BUS_ARGS("s", status), 0),
    SD_BUS_VTABLE_END};

StatusNotifierItem::StatusNotifierItem(sd_bus* bus, sd_event* loop, std::string iconThemePath)
    : bus_(bus), loop_(loop), iconThemePath_(std::move(iconThemePath)) {
  shown_.symbol = "pill";
  shown_.description = "Tarnwick";
}

StatusNotifierItem::~StatusNotifierItem() = default;

Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::create(sd_bus* sessionBus,
                                                                       sd_event* loop,
                                                                       std::string iconThemePath) {
  std::unique_ptr<StatusNotifierItem> item(
      new StatusNotifierItem(sessionBus, loop, std::move(iconThemePath)));
  StatusNotifierItem* self = item.get();

  auto menu =
      DBusMenuExporter::create(sessionBus, kMenuPath,
                               DBusMenuExporter::Hooks{.opening =
                                                           [self] {
                                                             if (self->intents_)
                                                               self->intents_->menuOpening();
                                                           },
                                                       .closed =
                                                           [self] {
                                                             if (self->intents_)
                                                               self->intents_->menuClosed();
                                                           },
                                                       .chosen =
                                                           [self](const MenuCommand& command) {
                                                             if (self->intents_)
                                                               self->intents_->run(command);
                                                           }});
  if (!menu) return menu.error();
  item->menu_ = std::move(*menu);

  sd_bus_slot* slot = nullptr;
  if (int r = sd_bus_add_object_vtable(sessionBus, &slot, kItemPath, kItemInterface, kVtable, self);
      r < 0) {
    return errnoError(r, "exporting the status item");
  }
  item->object_.reset(slot);

  // Only the watcher's comings and goings: other programs joining and leaving the bus wake
  // nothing here. The first answer only says what the registration below already knows.
  item->watcher_.emplace(sessionBus, kWatcher, [self](const std::string& owner, bool first) {
    if (!first) self->watcherChanged(owner);
  });
  item->registerWithWatcher();
  return item;
}

void StatusNotifierItem::emit(const char* member) {
  (void)sd_bus_emit_signal(bus_, kItemPath, kItemInterface, member, nullptr);
}

const std::string& StatusNotifierItem::toolTipText() const {
  return shown_.problem ? *shown_.problem : shown_.statusText ? *shown_.statusText : kNoText;
}

// Hosts re-read what the New* signals name; newer ones also follow PropertiesChanged.
void StatusNotifierItem::publish(const TrayView& view) {
  const bool newIcon = view.symbol != shown_.symbol;
  const bool newTitle = view.description != shown_.description;
  const bool newStatus = view.problem.has_value() != shown_.problem.has_value();
  const std::string toolTipBefore = toolTipText();
  shown_.symbol = view.symbol;
  shown_.description = view.description;
  shown_.problem = view.problem;
  shown_.statusText = view.statusText;
  const bool newToolTip = newTitle || toolTipText() != toolTipBefore;

  if (newStatus) {
    (void)sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewStatus", "s",
                             shown_.problem ? "NeedsAttention" : "Active");
  }
  // The attention icon is the glyph while there is a problem, and none otherwise.
  if (newStatus || (newIcon && shown_.problem)) emit("NewAttentionIcon");
  if (newIcon) emit("NewIcon");
  if (newTitle) emit("NewTitle");
  if (newToolTip) emit("NewToolTip");
  // Only properties that announce their changes: sd-bus refuses a signal that names a constant.
  if (newIcon) {
    (void)sd_bus_emit_properties_changed(bus_, kItemPath, kItemInterface, "IconName", "IconPixmap",
                                         nullptr);
  }
  if (newStatus) {
    (void)sd_bus_emit_properties_changed(bus_, kItemPath, kItemInterface, "Status", nullptr);
  }
  if (newTitle || newToolTip) {
    (void)sd_bus_emit_properties_changed(bus_, kItemPath, kItemInterface, "Title", "ToolTip",
                                         nullptr);
  }
  menu_->show(view.menu);
}

void StatusNotifierItem::registerWithWatcher() {
  registration_.reset();
  // Calling a watcher that is not there must not start one: the call starts no service.
  const sd::MethodCall call{kWatcher, "/StatusNotifierWatcher",
                            kWatcher, "RegisterStatusNotifierItem",
                            "",       kWatcherTimeout};
  auto message = sd::newMethodCall(bus_, call);
  // The item goes by the connection's own unique name, as KDE's items do, not by a name of the
  // form "org.kde.StatusNotifierItem-<pid>-<n>": no other program can hold that name, and the
  // GNOME AppIndicator extension watches a well-known name with a second watch whose first
  // answer, when it comes after the item's properties were read, drops what was read and, a
  // second later, the item itself.
  const char* uniqueName = nullptr;
  if (!message || sd_bus_get_unique_name(bus_, &uniqueName) < 0 ||
      sd_bus_message_append(message->get(), "s", uniqueName) < 0) {
    return;
  }
  auto slot = sd::callAsync(bus_, message->get(), call,
                            [this](Result<sd::Message> reply) { registered(reply); });
  if (!slot) {
    debugLine(
        [&] { return "the item's registration could not be sent: " + slot.error().describe(); });
    return;
  }
  registration_ = std::move(*slot);
  debugLine([&] { return std::string("registering the item as ") + uniqueName; });
}

void StatusNotifierItem::registered(const Result<sd::Message>& reply) {
  registration_.reset();
  if (reply) {
    debugLine([] { return "the item is registered with the tray's watcher"; });
    registrationAttempts_ = 0;
    // Trays read the menu as soon as the item is theirs. Some show what they read first and
    // only then hear of a change, so it counts as open, and is kept current until the tray
    // says otherwise.
    if (intents_) intents_->menuOpening();
    return;
  }
  debugLine([&] { return "the item's registration failed: " + reply.error().describe(); });
  // No tray yet: the watcher's name appearing will bring the next registration.
  const std::string& name = reply.error().name;
  if (name.starts_with(SD_BUS_ERROR_SERVICE_UNKNOWN) ||
      name.starts_with(SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
    return;
  }
  retryRegistration();
}

void StatusNotifierItem::retryRegistration() {
  if (++registrationAttempts_ >= kMaxRegistrationAttempts || loop_ == nullptr) return;
  const auto delay = kFirstRetryDelay * (1 << (registrationAttempts_ - 1));
  const auto usec = static_cast<std::uint64_t>(std::chrono::microseconds(delay).count());
  if (retryTimer_) {
    (void)sd_event_source_set_time_relative(retryTimer_.get(), usec);
    (void)sd_event_source_set_enabled(retryTimer_.get(), SD_EVENT_ONESHOT);
    return;
  }
  sd_event_source* source = nullptr;
  // A tenth of the delay is accuracy enough, and lets the loop fold the wake-up with others.
  if (sd_event_add_time_relative(loop_, &source, CLOCK_MONOTONIC, usec, usec / 10,
                                 &StatusNotifierItem::onRetry, this) >= 0) {
    retryTimer_.reset(source);
  }
}

int StatusNotifierItem::onRetry(sd_event_source*, std::uint64_t, void* userdata) {
  auto* self = static_cast<StatusNotifierItem*>(userdata);
  return sd::guarded(nullptr, [&] {
    self->registerWithWatcher();
    return 0;
  });
}

void StatusNotifierItem::watcherChanged(const std::string& owner) {
  if (owner.empty()) return;
  // A new tray, or the same one restarted: it knows nothing of us yet.
  registrationAttempts_ = 0;
  if (retryTimer_) (void)sd_event_source_set_enabled(retryTimer_.get(), SD_EVENT_OFF);
  registerWithWatcher();
}

int StatusNotifierItem::onActivate(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<StatusNotifierItem*>(userdata);
  return sd::guarded(error, [&] {
    // The tray hears back before the click's work, which may take a while, is done.
    if (int r = sd_bus_reply_method_return(call, ""); r < 0) return r;
    if (self->intents_) self->intents_->activate();
    return 1;
  });
}

// A tray that draws no menu of its own asks the item to show it: the menu it then reads is the
// one opening now.
int StatusNotifierItem::onContextMenu(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<StatusNotifierItem*>(userdata);
  return sd::guarded(error, [&] {
    if (int r = sd_bus_reply_method_return(call, ""); r < 0) return r;
    if (self->intents_) self->intents_->menuOpening();
    return 1;
  });
}

int StatusNotifierItem::onIgnored(sd_bus_message* call, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(call, "");
}

int StatusNotifierItem::onActivationToken(sd_bus_message* call, void* userdata,
                                          sd_bus_error* error) {
  auto* self = static_cast<StatusNotifierItem*>(userdata);
  return sd::guarded(error, [&] {
    const char* token = nullptr;
    if (int r = sd_bus_message_read(call, "s", &token); r < 0) return r;
    // Compositors' tokens are short ("kwin-12", a UUID); a longer one is not kept.
    const std::string_view given(token);
    if (!given.empty() && given.size() <= kMaxActivationToken && self->intents_) {
      self->intents_->activationTokenGiven(std::string(given));
    }
    return sd_bus_reply_method_return(call, "");
  });
}

int StatusNotifierItem::onGetProperty(sd_bus*, const char*, const char*, const char* property,
                                      sd_bus_message* reply, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<StatusNotifierItem*>(userdata);
  return sd::guarded(error, [&]() -> int {
    const std::string_view name = property;
    if (name == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
    if (name == "Id") return sd_bus_message_append(reply, "s", "tarnwick");
    if (name == "Title") return sd_bus_message_append(reply, "s", self->shown_.description.c_str());
    if (name == "Status") {
      return sd_bus_message_append(reply, "s", self->shown_.problem ? "NeedsAttention" : "Active");
    }
    if (name == "WindowId") return sd_bus_message_append(reply, "i", 0);
    if (name == "IconThemePath") {
      return sd_bus_message_append(reply, "s", self->iconThemePath_.c_str());
    }
    if (name == "IconName") return sd_bus_message_append(reply, "s", self->shown_.symbol.c_str());
    if (name == "IconPixmap") return appendPixmaps(reply, self->pixmaps_.of(self->shown_.symbol));
    // Hosts show the attention icon while the status says so: the glyph that says it.
    if (name == "AttentionIconName") {
      return sd_bus_message_append(reply, "s",
                                   self->shown_.problem ? self->shown_.symbol.c_str() : "");
    }
    if (name == "AttentionIconPixmap") {
      return appendPixmaps(reply, self->shown_.problem ? self->pixmaps_.of(self->shown_.symbol)
                                                       : std::vector<Pixmap>{});
    }
    if (name == "OverlayIconName" || name == "AttentionMovieName") {
      return sd_bus_message_append(reply, "s", "");
    }
    if (name == "OverlayIconPixmap") return appendPixmaps(reply, {});
    if (name == "ToolTip") {
      int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
      if (r >= 0) r = sd_bus_message_append(reply, "s", "");
      if (r >= 0) r = appendPixmaps(reply, {});
      if (r >= 0) {
        r = sd_bus_message_append(reply, "ss", self->shown_.description.c_str(),
                                  self->toolTipText().c_str());
      }
      return r < 0 ? r : sd_bus_message_close_container(reply);
    }
    if (name == "ItemIsMenu") return sd_bus_message_append(reply, "b", 0);
    if (name == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
    return sd_bus_error_setf(error, SD_BUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  });
}

std::string iconThemePath() {
  namespace fs = std::filesystem;
  if (auto executable = ownExecutable()) {
    std::error_code ignored;
    const fs::path installed = fs::path(*executable).parent_path() / "../share/tarnwick/icons";
    if (fs::is_directory(installed, ignored)) return fs::weakly_canonical(installed, ignored);
  }
  return TARNWICK_SOURCE_ICONS;
}

}  // namespace tarnwick
