#include "platform/tray/status_notifier.hpp"

#include <exception>
#include <filesystem>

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
    : bus_(bus), loop_(loop), iconThemePath_(std::move(iconThemePath)) {}

StatusNotifierItem::~StatusNotifierItem() = default;

Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::create(sd_bus* sessionBus,
                                                                       sd_event* loop,
                                                                       std::string iconThemePath) {
  std::unique_ptr<StatusNotifierItem> item(
      new StatusNotifierItem(sessionBus, loop, std::move(iconThemePath)));
  StatusNotifierItem* self = item.get();

  auto menu = DBusMenuExporter::create(
      sessionBus, kMenuPath,
      DBusMenuExporter::Hooks{
          .opening = [self] { self->menuOpening(); },
          .closed = [self] { self->menuClosed(); },
          .chosen = [self] { self->refreshTraysCopy(); },
          .checkable = [](const MenuItem& item) { return item.toggles || item.on; }});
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

std::shared_ptr<StatusItem> StatusNotifierItem::statusItem() {
  // The item lives as long as the program; the shell's reference does not own it.
  return {std::shared_ptr<StatusItem>(), this};
}

void StatusNotifierItem::setMenu(std::shared_ptr<Menu> menu) {
  // Detaching does nothing: the tray may still be showing the menu, and the next opening
  // replaces it anyway.
  if (menu) menu_->setMenu(std::move(menu));
}

void StatusNotifierItem::setImage(std::string_view symbolName, std::string_view description) {
  const bool newIcon = iconName_ != symbolName;
  const bool newTitle = title_ != description;
  iconName_ = symbolName;
  title_ = description;
  // Hosts re-read on the New* signals; newer ones also follow PropertiesChanged.
  if (newIcon) {
    (void)sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewIcon", nullptr);
    if (problem_)
      (void)sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewAttentionIcon", nullptr);
    (void)sd_bus_emit_properties_changed(bus_, kItemPath, kItemInterface, "IconName", "IconPixmap",
                                         nullptr);
  }
  if (newTitle) {
    (void)sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewTitle", nullptr);
    (void)sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewToolTip", nullptr);
    (void)sd_bus_emit_properties_changed(bus_, kItemPath, kItemInterface, "Title", "ToolTip",
                                         nullptr);
  }
}

void StatusNotifierItem::setProblem(std::optional<std::string> problem) {
  if (problem == problem_) return;
  const bool newStatus = problem.has_value() != problem_.has_value();
  problem_ = std::move(problem);
  if (newStatus) {
    (void)sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewStatus", "s",
                             problem_ ? "NeedsAttention" : "Active");
    (void)sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewAttentionIcon", nullptr);
  }
  (void)sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewToolTip", nullptr);
  (void)sd_bus_emit_properties_changed(bus_, kItemPath, kItemInterface, "Status", "ToolTip",
                                       "AttentionIconName", "AttentionIconPixmap", nullptr);
}

void StatusNotifierItem::setStatusText(std::optional<std::string> text) {
  if (text == statusText_) return;
  statusText_ = std::move(text);
  if (problem_) return;  // the tooltip shows the problem meanwhile
  (void)sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewToolTip", nullptr);
  (void)sd_bus_emit_properties_changed(bus_, kItemPath, kItemInterface, "ToolTip", nullptr);
}

void StatusNotifierItem::click(Type type) {
  currentEvent_ = type;
  if (action_) action_();
  currentEvent_.reset();
}

void StatusNotifierItem::menuOpening() {
  exportFreshMenu();
  if (onMenuOpening) onMenuOpening();
}

void StatusNotifierItem::exportFreshMenu() {
  // The tray asks before it shows the menu: to the shell that is a right click, which builds
  // a fresh menu and attaches it.
  click(Type::rightMouseUp);
  if (const auto& menu = menu_->menu(); menu && menu->delegate) menu->delegate->menuWillOpen(menu);
}

void StatusNotifierItem::refreshTraysCopy() {
  // Trays keep a copy of the menu and show it at the next opening before they hear of what
  // changed since: a copy that is current already is shown right, and only the entries that
  // changed are redrawn (not the whole menu, under the pointer). Not while quitting.
  int code = 0;
  if (loop_ != nullptr && sd_event_get_exit_code(loop_, &code) >= 0) return;
  exportFreshMenu();
}

void StatusNotifierItem::menuClosed() {
  if (const auto& menu = menu_->menu(); menu && menu->delegate) menu->delegate->menuDidClose(menu);
}

void StatusNotifierItem::registerWithWatcher() {
  registration_.reset();
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &raw, kWatcher, "/StatusNotifierWatcher", kWatcher,
                                         "RegisterStatusNotifierItem");
  sd::Message call(raw);
  // Calling a watcher that is not there must not start one.
  if (r >= 0) r = sd_bus_message_set_auto_start(raw, 0);
  // The item goes by the connection's own unique name, as KDE's items do, not by a name of the
  // form "org.kde.StatusNotifierItem-<pid>-<n>": no other program can hold that name, and the
  // GNOME AppIndicator extension watches a well-known name with a second watch whose first
  // answer, when it comes after the item's properties were read, drops what was read and, a
  // second later, the item itself.
  const char* uniqueName = nullptr;
  if (r >= 0) r = sd_bus_get_unique_name(bus_, &uniqueName);
  if (r >= 0) r = sd_bus_message_append(raw, "s", uniqueName);
  sd_bus_slot* slot = nullptr;
  if (r >= 0) {
    r = sd_bus_call_async(bus_, &slot, raw, &StatusNotifierItem::onRegistered, this,
                          std::chrono::microseconds(kWatcherTimeout).count());
  }
  if (r >= 0) registration_.reset(slot);
}

int StatusNotifierItem::onRegistered(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* self = static_cast<StatusNotifierItem*>(userdata);
  return sd::guarded(nullptr, [&] {
    // Dropping the slot inside its own callback is safe: sd-bus holds a reference meanwhile.
    self->registration_.reset();
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    if (error == nullptr) {
      self->registrationAttempts_ = 0;
      // Trays read the menu as soon as the item is theirs, and one that finds it empty offers
      // its own menu instead of asking for ours; so a menu is in place from now on. Some show
      // what they read first and only then hear of a change, so it counts as open and is kept
      // current until the tray says otherwise.
      self->menuOpening();
      return 0;
    }
    // No tray yet: the watcher's name appearing will bring the next registration.
    if (sd_bus_error_has_names(error, SD_BUS_ERROR_SERVICE_UNKNOWN,
                               SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
      return 0;
    }
    self->retryRegistration();
    return 0;
  });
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
  return static_cast<StatusNotifierItem*>(userdata)->replyThenClick(call, Type::leftMouseUp, error);
}

int StatusNotifierItem::onContextMenu(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  return static_cast<StatusNotifierItem*>(userdata)->replyThenClick(call, Type::rightMouseUp,
                                                                    error);
}

int StatusNotifierItem::replyThenClick(sd_bus_message* call, Type type, sd_bus_error* error) {
  return sd::guarded(error, [&] {
    // The tray hears back before the click's work, which may take a while, is done.
    if (int r = sd_bus_reply_method_return(call, ""); r < 0) return r;
    click(type);
    // A left click changes what the menu shows (its check mark, its headers).
    if (type == Type::leftMouseUp) refreshTraysCopy();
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
    if (!given.empty() && given.size() <= kMaxActivationToken && self->tokenReceiver_) {
      self->tokenReceiver_(std::string(given));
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
    if (name == "Title") return sd_bus_message_append(reply, "s", self->title_.c_str());
    if (name == "Status") {
      return sd_bus_message_append(reply, "s", self->problem_ ? "NeedsAttention" : "Active");
    }
    if (name == "WindowId") return sd_bus_message_append(reply, "i", 0);
    if (name == "IconThemePath") {
      return sd_bus_message_append(reply, "s", self->iconThemePath_.c_str());
    }
    if (name == "IconName") return sd_bus_message_append(reply, "s", self->iconName_.c_str());
    if (name == "IconPixmap") return appendPixmaps(reply, self->pixmaps_.of(self->iconName_));
    // Hosts show the attention icon while the status says so: the glyph that says it.
    if (name == "AttentionIconName") {
      return sd_bus_message_append(reply, "s", self->problem_ ? self->iconName_.c_str() : "");
    }
    if (name == "AttentionIconPixmap") {
      return appendPixmaps(
          reply, self->problem_ ? self->pixmaps_.of(self->iconName_) : std::vector<Pixmap>{});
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
        const std::string& body = self->problem_      ? *self->problem_
                                  : self->statusText_ ? *self->statusText_
                                                      : kNoText;
        r = sd_bus_message_append(reply, "ss", self->title_.c_str(), body.c_str());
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
