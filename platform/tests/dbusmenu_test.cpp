// SPDX-License-Identifier: GPL-3.0-or-later

// The menu as a tray host sees it over com.canonical.dbusmenu: a client at the other end of a
// socket pair calls the exporter the way GNOME, Plasma and libdbusmenu hosts do.

#include "platform/tray/dbusmenu.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "engine/tests/fakes.hpp"
#include "platform/tests/support/files.hpp"

namespace tarnwick {
namespace {

using dbusmenu::Shortcut;
using dbusmenu::Value;
using ::testing::ElementsAre;

// Drives a DBusMenuExporter with real D-Bus messages and checks what comes back. The fixture joins
// two sd_bus connections: show() hands entries to the exporter on the server end, call() and
// layout() send requests from the client end, and pumpUntil() serves both in turn until the
// awaited reply or signal is there. The read functions turn messages into Node trees and Value
// variants, which the tests compare with the entries of StatusMenu. Commands run by clicks are
// collected in `chosen`. A few tests call the label, PNG and creation functions directly, without
// a client.
constexpr const char* kPath = "/MenuBar";
constexpr const char* kInterface = "com.canonical.dbusmenu";

// Leaves the enclosing function or lambda with the negative error code, so it fits only where an
// int is returned. The loop makes it a single statement, which lets it stand as the body of a
// `for` without braces.
#define TRY(expr)          \
  do {                     \
    const int r_ = (expr); \
    if (r_ < 0) return r_; \
  } while (false)

// A layout node as the client reads it.
struct Node {
  std::int32_t id = 0;
  std::map<std::string, Value> properties;
  // Kept in the order of the message, so tests can index children by their place in the menu.
  std::vector<Node> children;
};

// Reads one variant and leaves the read position after it. The signature inside the variant
// selects the alternative of Value to fill; one outside the five handled here is -EBADMSG, so a
// property sent with an unexpected type fails the test that reads it.
int readValue(sd_bus_message* m, Value& value) {
  char type = 0;
  const char* contents = nullptr;
  TRY(sd_bus_message_peek_type(m, &type, &contents));
  if (type != 'v') return -EBADMSG;
  // A std::string, so that the comparisons below compare text; `==` between two char pointers
  // would compare addresses.
  const std::string signature = contents;
  TRY(sd_bus_message_enter_container(m, 'v', contents));
  if (signature == "s") {
    const char* s = nullptr;
    TRY(sd_bus_message_read_basic(m, 's', &s));
    value = std::string(s);
  } else if (signature == "b") {
    // libsystemd stores a D-Bus boolean into an int. A bool here would be too small for what is
    // written.
    int b = 0;
    TRY(sd_bus_message_read_basic(m, 'b', &b));
    value = b != 0;
  } else if (signature == "i") {
    std::int32_t i = 0;
    TRY(sd_bus_message_read_basic(m, 'i', &i));
    value = i;
  } else if (signature == "aas") {
    Shortcut shortcut;
    TRY(sd_bus_message_enter_container(m, 'a', "as"));
    // Zero ends an array and a negative value is an error. Both end the loops below, so `r` is
    // checked after each loop to tell a complete list from a broken one.
    int r = 0;
    while ((r = sd_bus_message_enter_container(m, 'a', "s")) > 0) {
      auto& keys = shortcut.emplace_back();
      const char* key = nullptr;
      while ((r = sd_bus_message_read_basic(m, 's', &key)) > 0) keys.emplace_back(key);
      TRY(r);
      TRY(sd_bus_message_exit_container(m));
    }
    TRY(r);
    TRY(sd_bus_message_exit_container(m));
    value = shortcut;
  } else if (signature == "ay") {
    const void* data = nullptr;
    std::size_t size = 0;
    TRY(sd_bus_message_read_array(m, 'y', &data, &size));
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Copied, because the array read points into the message's own memory and the value has to
    // outlive the message.
    value = std::vector<std::uint8_t>(bytes, bytes + size);
  } else {
    return -EBADMSG;
  }
  return sd_bus_message_exit_container(m);
}

// Reads an a{sv} into the map, which is not emptied first. The position ends after the array, so a
// caller can go on with the next field of the struct it is in.
int readProperties(sd_bus_message* m, std::map<std::string, Value>& properties) {
  TRY(sd_bus_message_enter_container(m, 'a', "{sv}"));
  int r = 0;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* name = nullptr;
    TRY(sd_bus_message_read_basic(m, 's', &name));
    TRY(readValue(m, properties[name]));
    TRY(sd_bus_message_exit_container(m));
  }
  TRY(r);
  return sd_bus_message_exit_container(m);
}

// Reads one (ia{sv}av) and, by recursion, the nodes below it. A D-Bus signature cannot refer to
// itself, so each child travels inside a variant; that is the extra container entered and left
// around the recursive call.
int readLayout(sd_bus_message* m, Node& node) {
  TRY(sd_bus_message_enter_container(m, 'r', "ia{sv}av"));
  TRY(sd_bus_message_read_basic(m, 'i', &node.id));
  TRY(readProperties(m, node.properties));
  TRY(sd_bus_message_enter_container(m, 'a', "v"));
  int r = 0;
  while ((r = sd_bus_message_enter_container(m, 'v', "(ia{sv}av)")) > 0) {
    // The reference from emplace_back stays valid during the call, since the recursion grows the
    // child's own vector and not this one.
    TRY(readLayout(m, node.children.emplace_back()));
    TRY(sd_bus_message_exit_container(m));
  }
  TRY(r);
  TRY(sd_bus_message_exit_container(m));
  return sd_bus_message_exit_container(m);
}

// Reads the array at the current position and moves past it, so two calls on one reply read its
// first and its second array. A failed read is recorded as a test failure and the function still
// returns.
std::vector<std::int32_t> readInts(sd_bus_message* m) {
  const void* data = nullptr;
  std::size_t size = 0;
  EXPECT_GE(sd_bus_message_read_array(m, 'i', &data, &size), 0);
  const auto* ints = static_cast<const std::int32_t*>(data);
  // The size is in bytes: 12 bytes are three ids.
  return {ints, ints + size / sizeof(std::int32_t)};
}

// The label, or "*" without one, followed by the children in brackets when there are some.
std::string outline(const Node& node) {
  const auto label = node.properties.find("label");
  std::string text = label == node.properties.end() ? "*" : std::get<std::string>(label->second);
  if (!node.children.empty()) {
    text += "[";
    for (const auto& child : node.children) text += outline(child) + ",";
    // Each child left a comma behind it, and the last comma becomes the bracket: "*[A,B," turns
    // into "*[A,B]".
    text.back() = ']';
  }
  return text;
}

// Gathers the names over the whole tree, so the result tells that a property occurs somewhere, not
// on which item.
void collectNames(const Node& node, std::set<std::string>& names) {
  for (const auto& entry : node.properties) names.insert(entry.first);
  for (const auto& child : node.children) collectNames(child, names);
}

// Keeps duplicates on purpose: a list longer than the set made from it shows that an id was used
// twice.
void collectIds(const Node& node, std::vector<std::int32_t>& ids) {
  ids.push_back(node.id);
  for (const auto& child : node.children) collectIds(child, ids);
}

// Searches depth first, so the first of two equal labels in menu order wins. The label must be
// given as it is sent, with underscores doubled: "gnome__shell" finds the entry labelled
// "gnome_shell". The result points into the tree and is valid only as long as the tree is.
const Node* findLabel(const Node& node, const std::string& label) {
  const auto it = node.properties.find("label");
  if (it != node.properties.end() && std::get<std::string>(it->second) == label) return &node;
  for (const auto& child : node.children) {
    if (const Node* found = findLabel(child, label)) return found;
  }
  return nullptr;
}

// The parentheses of the call shield the commas of the list, which the preprocessor would
// otherwise take for further macro arguments inside EXPECT_EQ.
std::map<std::string, Value> props(std::initializer_list<std::pair<const std::string, Value>> l) {
  return l;
}

using ChangedProperties = std::map<std::int32_t, std::map<std::string, Value>>;

// The first part of ItemsPropertiesUpdated, a(ia{sv}): the new values by item.
ChangedProperties readChanged(sd_bus_message* m) {
  ChangedProperties changed;
  // Starting from the beginning lets a kept signal be read whatever was read from it before.
  // Afterwards the position is at the second part, the names of removed properties, which
  // ChangedPropertiesNameWhatWentAway goes on to read.
  EXPECT_GE(sd_bus_message_rewind(m, 1), 0);
  EXPECT_GE(sd_bus_message_enter_container(m, 'a', "(ia{sv})"), 0);
  while (sd_bus_message_enter_container(m, 'r', "ia{sv}") > 0) {
    std::int32_t id = 0;
    EXPECT_GE(sd_bus_message_read_basic(m, 'i', &id), 0);
    EXPECT_GE(readProperties(m, changed[id]), 0);
    EXPECT_GE(sd_bus_message_exit_container(m), 0);
  }
  EXPECT_GE(sd_bus_message_exit_container(m), 0);
  return changed;
}

// Both ends of a private connection, driven on the test's thread: the exporter's callbacks run
// inside call(), just as they run inside the program's loop.
class DBusMenuTest : public ::testing::Test {
 protected:
  // Connects the two ends directly, without a bus daemon, and gives each connection its own end of
  // the socket pair. Starting them only begins the handshake; it completes while pumpUntil()
  // serves both ends.
  DBusMenuTest() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    sd_id128_t id{};
    EXPECT_GE(sd_id128_randomize(&id), 0);
    sd_bus* raw = nullptr;
    EXPECT_GE(sd_bus_new(&raw), 0);
    server_.reset(raw);
    EXPECT_GE(sd_bus_set_fd(raw, fds[0], fds[0]), 0);
    // The server side of a D-Bus handshake has to present an id, hence the random one made above.
    EXPECT_GE(sd_bus_set_server(raw, 1, id), 0);
    EXPECT_GE(sd_bus_start(raw), 0);
    // Overwrites `raw`, which is fine because server_ already owns the first connection.
    EXPECT_GE(sd_bus_new(&raw), 0);
    client_.reset(raw);
    EXPECT_GE(sd_bus_set_fd(raw, fds[1], fds[1]), 0);
    EXPECT_GE(sd_bus_start(raw), 0);
  }

  // Exports the menu; the commands of the entries chosen are written into `chosen` unless the
  // hooks say otherwise.
  void exportMenu(DBusMenuExporter::Hooks hooks = {}) {
    // Only a missing hook is filled in, so a test can pass `opening` and `closed` alone and still
    // find its clicks in `chosen`.
    if (!hooks.chosen) {
      hooks.chosen = [this](const MenuCommand& command) { chosen.push_back(nameOf(command)); };
    }
    auto created = DBusMenuExporter::create(server_.get(), kPath, std::move(hooks));
    ASSERT_TRUE(created.ok()) << created.error().describe();
    exporter_ = std::move(created).value();
  }

  // Serves both ends until `done` holds; false after five seconds without it.
  bool pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Checked before anything is processed: a condition that already holds returns at once and
    // leaves waiting messages unread. Each turn then lets either end handle at most one step
    // before the condition is looked at again.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      const int server = sd_bus_process(server_.get(), nullptr);
      const int client = sd_bus_process(client_.get(), nullptr);
      if (server < 0 || client < 0) return false;
      // Waits only when neither end had anything to do. The wait is cut at 10 ms, so the condition
      // and the deadline are looked at again even if no event comes.
      if (server == 0 && client == 0) {
        std::array<pollfd, 2> fds = {
            pollfd{sd_bus_get_fd(server_.get()),
                   static_cast<short>(sd_bus_get_events(server_.get())), 0},
            pollfd{sd_bus_get_fd(client_.get()),
                   static_cast<short>(sd_bus_get_events(client_.get())), 0}};
        poll(fds.data(), fds.size(), 10);
      }
    }
    return true;
  }

  // Calls `member` with the arguments `fill` appends; the reply, which may be an error.
  sd::Message callWith(const char* member, const std::function<int(sd_bus_message*)>& fill) {
    sd_bus_message* raw = nullptr;
    // The destination is null because there are no bus names on a direct connection.
    EXPECT_GE(
        sd_bus_message_new_method_call(client_.get(), &raw, nullptr, kPath, kInterface, member), 0);
    const sd::Message message(raw);
    EXPECT_GE(fill(raw), 0);
    sd::Message reply;
    sd_bus_slot* slot = nullptr;
    // Asynchronous by necessity: a blocking call would wait for an exporter that runs on this same
    // thread and so never gets to answer. The timeout is in microseconds, 5'000'000 being the same
    // five seconds that pumpUntil() allows.
    EXPECT_GE(
        sd_bus_call_async(client_.get(), &slot, raw, &DBusMenuTest::onReply, &reply, 5'000'000), 0);
    // The callback writes to the local `reply`. Releasing the slot on return cancels a callback
    // still to come, which would otherwise write to a variable that is gone.
    const sd::Slot pending(slot);
    EXPECT_TRUE(pumpUntil([&] { return reply != nullptr; })) << member << ": no reply";
    return reply;
  }
  // The arguments follow the rules of sd_bus_message_append: an array is its count and then its
  // elements, as in "ai", 3, 0, 999, 999, and a variant is its signature and then its value, as in
  // "i", 0.
  template <class... Args>
  sd::Message call(const char* member, const char* types, Args... args) {
    return callWith(member,
                    [&](sd_bus_message* m) { return sd_bus_message_append(m, types, args...); });
  }

  // GetLayout with the filter `names`; the revision goes to `revision` when given.
  Node layout(std::int32_t parent = 0, std::int32_t depth = -1,
              const std::vector<std::string>& names = {}, std::uint32_t* revision = nullptr) {
    // Built by hand because the number of names is known only at run time. Without names the array
    // goes out empty, which asks for all properties.
    const auto reply = callWith("GetLayout", [&](sd_bus_message* m) {
      TRY(sd_bus_message_append(m, "ii", parent, depth));
      TRY(sd_bus_message_open_container(m, 'a', "s"));
      for (const auto& name : names) TRY(sd_bus_message_append_basic(m, 's', name.c_str()));
      return sd_bus_message_close_container(m);
    });
    Node node;
    // A failed call is recorded and yields an empty node, so the checks that follow in the test
    // fail on ordinary values instead of reading an error as a layout.
    if (!reply || sd_bus_message_is_method_error(reply.get(), nullptr)) {
      ADD_FAILURE() << "GetLayout failed: " << errorName(reply);
      return node;
    }
    std::uint32_t rev = 0;
    EXPECT_GE(sd_bus_message_read_basic(reply.get(), 'u', &rev), 0);
    EXPECT_GE(readLayout(reply.get(), node), 0);
    if (revision != nullptr) *revision = rev;
    return node;
  }

  // Fetches the layout anew, so the id is the one valid now. To compare ids across a show(), take
  // the first before it. A missing label is recorded as a failure and gives -1.
  std::int32_t idOf(const std::string& label) {
    const Node root = layout();
    const Node* node = findLabel(root, label);
    EXPECT_NE(node, nullptr) << label;
    return node == nullptr ? -1 : node->id;
  }

  // An empty result means the call succeeded, which is why tests compare it with "". A missing
  // reply has a text of its own so that it cannot pass for success.
  static std::string errorName(const sd::Message& reply) {
    if (!reply) return "(no reply)";
    const sd_bus_error* error = sd_bus_message_get_error(reply.get());
    return error == nullptr ? "" : error->name;
  }

  // Counts the signals `member` that reach the client, keeping the last one.
  struct Signals {
    int count = 0;
    sd::Message last;
    // Ends the subscription when released. The match holds the address of this struct, so a
    // Signals must stay where it is while it is watched; as the last member, the slot is destroyed
    // before the fields its callback writes to.
    sd::Slot match;
  };
  // Counts from here on, so it is called before the show() under test. The count moves only while
  // the connections are pumped, as signals are handled in sd_bus_process.
  void watch(const char* member, Signals& signals) {
    sd_bus_slot* slot = nullptr;
    ASSERT_GE(sd_bus_match_signal(
                  client_.get(), &slot, nullptr, kPath, kInterface, member,
                  [](sd_bus_message* m, void* userdata, sd_bus_error*) {
                    auto* s = static_cast<Signals*>(userdata);
                    ++s->count;
                    // The handler only borrows the message, so it takes a reference of its own to
                    // keep it readable later. The signal kept before is released.
                    s->last.reset(sd_bus_message_ref(m));
                    return 0;
                  },
                  &signals),
              0);
    signals.match.reset(slot);
  }

  // Filling the caller's sd::Message is what ends the wait in callWith(). Error replies arrive
  // here as well, so a reply being there says nothing about success.
  static int onReply(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    static_cast<sd::Message*>(userdata)->reset(sd_bus_message_ref(m));
    return 0;
  }

  // Gives commands a readable form for `chosen`: a mode appears by its raw value, "Prevent Idle
  // Sleep" for idleSleep, and an activation with the application's own name, which may differ from
  // the entry's label.
  static std::string nameOf(const MenuCommand& command) {
    switch (command.kind) {
      case MenuCommand::Kind::toggle:
        return "toggle";
      case MenuCommand::Kind::selectMode:
        return std::string(command.mode.rawValue());
      case MenuCommand::Kind::activateBlocker:
        return "activate " + command.application->localizedName().value_or("");
      case MenuCommand::Kind::startAtLogin:
        return "start at login";
      case MenuCommand::Kind::checkForUpdates:
        return "check for updates";
      case MenuCommand::Kind::quit:
        return "quit";
    }
    // Reached only for a value outside the cases above. With no default case, a compiler can warn
    // when a new kind has no name here.
    return "?";
  }

  sd::Bus server_;
  sd::Bus client_;
  // Declared after server_, so it is destroyed before the connection it was created on.
  std::unique_ptr<DBusMenuExporter> exporter_;
  std::vector<std::string> chosen;  // the commands run, by name
};

// The status menu's shape: a toggle, the blocker section, a submenu of choices, Quit. Indices
// into `menu` name its entries.
struct StatusMenu {
  // Places in the top level only: 1, 5 and 7 are separators, and the two choices under Duration
  // are reached through forever() and hour(). A change to the constructor's order must be made
  // here too.
  static constexpr std::size_t kPrevent = 0;
  static constexpr std::size_t kHeader = 2;
  static constexpr std::size_t kApp = 3;
  static constexpr std::size_t kDisabled = 4;
  static constexpr std::size_t kDuration = 6;
  static constexpr std::size_t kQuit = 8;
  std::vector<MenuEntry> menu;

  StatusMenu() {
    // The references from emplace_back are used only until the next entry is added to the same
    // vector, since growing it can move the entries and leave them dangling.
    auto& prevent = menu.emplace_back(
        MenuEntry::item("Prevent Sleep", MenuCommand::of(MenuCommand::Kind::toggle)));
    prevent.checked = true;
    menu.push_back(MenuEntry::separator());
    // Even with a command, a header cannot be chosen.
    menu.push_back(MenuEntry::header("Also keeping it awake"));
    menu.back().command = MenuCommand::of(MenuCommand::Kind::toggle);
    // The label has an underscore, so it goes out as "gnome__shell", and it differs from the
    // application's name, so "activate Shell" in `chosen` shows that the command was run and not
    // just the label copied.
    auto& app = menu.emplace_back(MenuEntry::item(
        "gnome_shell",
        MenuCommand::activating(std::make_shared<testing::NamedApplication>("Shell"))));
    app.icon = MenuIcon{"org.gnome.Shell"};
    app.toolTip = "Inhibiting idle";
    auto& disabled = menu.emplace_back(MenuEntry::item(
        "Firefox",
        MenuCommand::activating(std::make_shared<testing::NamedApplication>("Firefox"))));
    // Keeps its command, so a click that does nothing shows that the flag stops it.
    disabled.enabled = false;
    menu.push_back(MenuEntry::separator());
    auto& duration = menu.emplace_back(MenuEntry::item("Duration", std::nullopt));
    auto& forever = duration.submenu.emplace_back(
        MenuEntry::item("Indefinitely", MenuCommand::selecting(SleepPreventionMode::displaySleep)));
    forever.checked = true;
    auto& hour = duration.submenu.emplace_back(
        MenuEntry::item("For 1 Hour", MenuCommand::selecting(SleepPreventionMode::idleSleep)));
    // False is not the same as unset: it makes the entry a checkmark with toggle-state 0, whereas
    // an entry left unset, such as Quit, has no toggle properties.
    hour.checked = false;
    menu.push_back(MenuEntry::separator());
    menu.emplace_back(MenuEntry::item("Quit Tarnwick", MenuCommand::of(MenuCommand::Kind::quit)))
        .shortcut = "q";
  }
  // Looks the entry up on each call, so it stays right when `menu` has been copied or has grown at
  // its end.
  MenuEntry& forever() { return menu[kDuration].submenu[0]; }
  MenuEntry& hour() { return menu[kDuration].submenu[1]; }
};

TEST_F(DBusMenuTest, ExportsTheStatusMenuWithOnlyNonDefaultProperties) {
  exportMenu();
  StatusMenu status;
  exporter_->show(status.menu);

  const Node root = layout();
  EXPECT_EQ(root.id, 0);
  EXPECT_EQ(root.properties, props({{"children-display", std::string("submenu")}}));
  ASSERT_EQ(root.children.size(), 9U);
  const std::string sep = "separator";
  const std::string check = "checkmark";
  // In menu order, one map per entry. Properties at their default are absent: an enabled entry has
  // no "enabled", and only the separators carry a "type". The tooltip goes out as accessible-desc,
  // and the shortcut q as Control and q.
  std::vector<std::map<std::string, Value>> expected = {
      props({{"label", std::string("Prevent Sleep")},
             {"toggle-type", check},
             {"toggle-state", std::int32_t{1}}}),
      props({{"type", sep}}),
      props({{"label", std::string("Also keeping it awake")}, {"enabled", false}}),
      props({{"label", std::string("gnome__shell")},
             {"icon-name", std::string("org.gnome.Shell")},
             {"accessible-desc", std::string("Inhibiting idle")}}),
      props({{"label", std::string("Firefox")}, {"enabled", false}}),
      props({{"type", sep}}),
      props({{"label", std::string("Duration")}, {"children-display", std::string("submenu")}}),
      props({{"type", sep}}),
      props({{"label", std::string("Quit Tarnwick")}, {"shortcut", Shortcut{{"Control", "q"}}}}),
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(root.children[i].properties, expected[i]) << "item " << i;
  }
  const Node& duration = root.children[6];
  ASSERT_EQ(duration.children.size(), 2U);
  EXPECT_EQ(duration.children[0].properties, props({{"label", std::string("Indefinitely")},
                                                    {"toggle-type", check},
                                                    {"toggle-state", std::int32_t{1}}}));
  EXPECT_EQ(duration.children[1].properties, props({{"label", std::string("For 1 Hour")},
                                                    {"toggle-type", check},
                                                    {"toggle-state", std::int32_t{0}}}));

  std::vector<std::int32_t> ids;
  collectIds(root, ids);
  // No id occurs twice in the tree, and 0 belongs to the root alone; both would confuse a host
  // that addresses items by id.
  EXPECT_EQ(std::set<std::int32_t>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 0), 1);
}

TEST_F(DBusMenuTest, GetLayoutHonoursParentDepthAndPropertyNames) {
  exportMenu();
  StatusMenu status;
  exporter_->show(status.menu);
  const std::int32_t duration = idOf("Duration");
  // Separators have no label, so outline() shows them as "*".
  const std::string top =
      "Prevent Sleep,*,Also keeping it awake,gnome__shell,Firefox,*,Duration,*,Quit Tarnwick";
  const std::string full =
      "*[Prevent Sleep,*,Also keeping it awake,gnome__shell,Firefox,*,"
      "Duration[Indefinitely,For 1 Hour],*,Quit Tarnwick]";
  struct Case {
    std::int32_t parent;
    std::int32_t depth;
    std::vector<std::string> names;
    std::string outline;
    std::set<std::string> seen;
  };
  // The names that occur somewhere in StatusMenu's layout, the root included; a case without a
  // filter and with full depth has to show exactly these.
  const std::set<std::string> all = {
      "label",        "type",      "enabled",         "toggle-type",     "shortcut",
      "toggle-state", "icon-name", "accessible-desc", "children-display"};
  // Depth 0 gives the item alone, 1 its direct children, so Duration appears without brackets, and
  // the negative depths down to INT_MIN give the whole tree. INT_MAX must not overflow on the way
  // down. A filter removes properties, never items: without "label" the outline turns into stars
  // but keeps its shape.
  const std::vector<Case> cases = {
      {0, 0, {}, "*", {"children-display"}},
      {0, 1, {}, "*[" + top + "]", all},
      {0, -1, {}, full, all},
      {0, -7, {}, full, all},
      {0, INT_MAX, {}, full, all},
      {0, INT_MIN, {}, full, all},
      {duration, 0, {}, "Duration", {"label", "children-display"}},
      {duration,
       1,
       {},
       "Duration[Indefinitely,For 1 Hour]",
       {"label", "children-display", "toggle-type", "toggle-state"}},
      {0,
       -1,
       {"type", "children-display"},
       "*[*,*,*,*,*,*,*[*,*],*,*]",
       {"type", "children-display"}},
      {0, -1, {"label", "label"}, full, {"label"}},
      {0, -1, {"no-such-property"}, "*[*,*,*,*,*,*,*[*,*],*,*]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "parent " << c.parent << " depth " << c.depth);
    const Node node = layout(c.parent, c.depth, c.names);
    EXPECT_EQ(node.id, c.parent);
    EXPECT_EQ(outline(node), c.outline);
    std::set<std::string> seen;
    collectNames(node, seen);
    EXPECT_EQ(seen, c.seen);
  }
}

TEST_F(DBusMenuTest, UnknownItemsAndWrongArgumentsAreInvalidArgs) {
  exportMenu();
  StatusMenu status;
  exporter_->show(status.menu);
  // The calls below fail in different ways: an id that is not in the menu, a signature other than
  // the method's, or a property name that does not exist. Each must come back as the same error
  // and run no command.
  const std::string invalid = SD_BUS_ERROR_INVALID_ARGS;
  EXPECT_EQ(errorName(call("GetLayout", "iias", 4242, -1, 0)), invalid);
  EXPECT_EQ(errorName(call("GetLayout", "iias", -1, -1, 0)), invalid);
  EXPECT_EQ(errorName(call("GetLayout", "s", "0")), invalid);
  EXPECT_EQ(errorName(call("GetProperty", "is", 4242, "label")), invalid);
  EXPECT_EQ(errorName(call("GetProperty", "is", idOf("Quit Tarnwick"), "no-such")), invalid);
  EXPECT_EQ(errorName(call("Event", "isvu", 4242, "clicked", "i", 0, 0U)), invalid);
  EXPECT_EQ(errorName(call("Event", "isu", 1, "clicked", 0U)), invalid);
  // A group in which no id is known is an error. One with at least one known id succeeds and lists
  // the unknown ones in its reply, as EventGroupRunsItsFirstClickOnlyAndListsUnknownIds shows.
  EXPECT_EQ(errorName(call("EventGroup", "a(isvu)", 1, -5, "clicked", "s", "", 0U)), invalid);
  EXPECT_EQ(errorName(call("AboutToShow", "i", INT_MIN)), invalid);
  EXPECT_TRUE(chosen.empty());
  // Still serving after all of that.
  EXPECT_EQ(layout().children.size(), 9U);
}

TEST_F(DBusMenuTest, ANewLayoutBumpsTheRevisionThatGetLayoutAndLayoutUpdatedCarry) {
  exportMenu();
  Signals updated;
  watch("LayoutUpdated", updated);
  std::uint32_t revision = 0;
  // The exporter answers before the first show() too, with a root and a revision of at least 1.
  layout(0, -1, {}, &revision);
  EXPECT_GE(revision, 1U);
  EXPECT_EQ(revision, exporter_->revision());

  StatusMenu status;
  exporter_->show(status.menu);
  ASSERT_TRUE(pumpUntil([&] { return updated.count == 1; }));
  std::uint32_t announced = 0;
  std::int32_t parent = -1;
  // The signal carries the new revision and the item below which the layout changed; 0 means the
  // whole menu.
  ASSERT_GE(sd_bus_message_read(updated.last.get(), "ui", &announced, &parent), 0);
  EXPECT_GT(announced, revision);
  EXPECT_EQ(parent, 0);
  std::uint32_t now = 0;
  layout(0, -1, {}, &now);
  EXPECT_EQ(now, announced);

  // An entry of another kind at a place gets a new id there, and the menu a new revision.
  const std::int32_t prevent = idOf("Prevent Sleep");
  std::vector<MenuEntry> next = status.menu;
  next[StatusMenu::kPrevent] = MenuEntry::header("Prevent Sleep");
  exporter_->show(next);
  // `now` was read before this show(), so it is the revision of the menu just replaced.
  EXPECT_GT(exporter_->revision(), now);
  EXPECT_NE(idOf("Prevent Sleep"), prevent);

  // An empty menu still has its root, which outline() shows as "*".
  exporter_->show({});
  EXPECT_EQ(outline(layout()), "*");
}

// A menu of the same shape keeps every id in its place; a new layout keeps the ids of the entries
// that are the same, and only theirs: hosts reuse what they know of an id they see again.
TEST_F(DBusMenuTest, EntriesKeepTheirIdsWhileTheyAreTheSame) {
  exportMenu();
  StatusMenu status;
  exporter_->show(status.menu);
  const std::int32_t quit = idOf("Quit Tarnwick");
  const std::int32_t app = idOf("gnome__shell");
  const std::int32_t hour = idOf("For 1 Hour");
  const std::int32_t duration = idOf("Duration");

  // Another application in the blocker's place, and the modes' places swapped: the same kinds
  // of command in the same places.
  std::vector<MenuEntry> next = status.menu;
  next[StatusMenu::kApp].label = "Videos";
  next[StatusMenu::kApp].command =
      MenuCommand::activating(std::make_shared<testing::NamedApplication>("Videos"));
  // Labels, marks and commands trade places but the ids stay with the places, so "Indefinitely"
  // now answers to the id that "For 1 Hour" had.
  std::swap(next[StatusMenu::kDuration].submenu[0], next[StatusMenu::kDuration].submenu[1]);
  const std::uint32_t revision = exporter_->revision();
  exporter_->show(next);
  EXPECT_EQ(exporter_->revision(), revision);
  EXPECT_EQ(idOf("Videos"), app);
  EXPECT_EQ(idOf("Indefinitely"), hour);
  // A click reaches the command now in the place.
  EXPECT_EQ(errorName(call("Event", "isvu", app, "clicked", "s", "", 0U)), "");
  EXPECT_THAT(chosen, ElementsAre("activate Videos"));

  // An entry more, and a label changed: a new layout, where what stayed the same keeps its id.
  next.insert(next.begin() + StatusMenu::kApp, MenuEntry::item("Backup", std::nullopt));
  // The insertion moved the Videos entry from index 3 to 4, hence the + 1. With a new label in a
  // new layout, nothing marks it as the entry it was, so it must not get its old id back.
  next[StatusMenu::kApp + 1].label = "Videos (2)";
  exporter_->show(next);
  EXPECT_GT(exporter_->revision(), revision);
  EXPECT_EQ(idOf("Quit Tarnwick"), quit);
  EXPECT_EQ(idOf("Duration"), duration);
  EXPECT_NE(idOf("Videos (2)"), app);
  const std::int32_t backup = idOf("Backup");
  EXPECT_NE(backup, app);
  EXPECT_NE(backup, quit);
  // An entry that takes the place of another, with a label of its own, is another entry.
  next[StatusMenu::kApp].label = "Mode";
  // Removes "Videos (2)", which stood after the entry just renamed from Backup to Mode. The old id
  // of Backup must then be gone from the layout, not handed to Mode.
  next.erase(next.begin() + StatusMenu::kApp + 1);
  exporter_->show(next);
  std::vector<std::int32_t> ids;
  collectIds(layout(), ids);
  EXPECT_EQ(std::set<std::int32_t>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(std::count(ids.begin(), ids.end(), backup), 0);
}

TEST_F(DBusMenuTest, AMenuThatShowsTheSameSendsNothing) {
  exportMenu();
  // The StatusMenu is a temporary, gone when this statement ends, so the exporter must itself keep
  // what later calls and clicks need.
  exporter_->show(StatusMenu().menu);
  const std::uint32_t revision = exporter_->revision();
  const std::int32_t app = idOf("gnome__shell");
  Signals relaid;
  Signals changed;
  watch("LayoutUpdated", relaid);
  watch("ItemsPropertiesUpdated", changed);

  // Built anew, as every opening builds it: the host's layout stays right, and clicks reach the
  // new entries.
  exporter_->show(StatusMenu().menu);
  EXPECT_EQ(exporter_->revision(), revision);
  EXPECT_EQ(idOf("gnome__shell"), app);
  EXPECT_EQ(errorName(call("Event", "isvu", app, "clicked", "s", "", 0U)), "");
  EXPECT_THAT(chosen, ElementsAre("activate Shell"));
  // The counts can be trusted without a wait: a signal sent by show() would have been queued
  // before the reply to the click, and the client reads the stream in order.
  EXPECT_EQ(relaid.count, 0);
  EXPECT_EQ(changed.count, 0);
}

TEST_F(DBusMenuTest, AMenuOfTheSameLayoutIsSentAsChangedProperties) {
  exportMenu();
  StatusMenu first;
  first.menu[StatusMenu::kPrevent].checked = true;
  exporter_->show(first.menu);
  const std::uint32_t revision = exporter_->revision();
  const std::int32_t prevent = idOf("Prevent Sleep");
  const std::int32_t hour = idOf("For 1 Hour");
  const std::int32_t app = idOf("gnome__shell");
  Signals relaid;
  Signals changed;
  watch("LayoutUpdated", relaid);
  watch("ItemsPropertiesUpdated", changed);

  // The next opening after a click: the marks and a label differ, nothing else. The host keeps
  // the entries it shows and redraws the ones that changed.
  StatusMenu second;
  // Three entries differ, each in one property. The signal checked below must carry just those
  // three values, keyed by id, and leave out the labels and types that stayed the same.
  second.menu[StatusMenu::kPrevent].checked = false;
  second.hour().checked = true;
  second.menu[StatusMenu::kApp].label = "Film Player";
  exporter_->show(second.menu);
  ASSERT_TRUE(pumpUntil([&] { return changed.count == 1; }));
  EXPECT_EQ(readChanged(changed.last.get()),
            (ChangedProperties{{prevent, props({{"toggle-state", std::int32_t{0}}})},
                               {hour, props({{"toggle-state", std::int32_t{1}}})},
                               {app, props({{"label", std::string("Film Player")}})}}));
  EXPECT_EQ(exporter_->revision(), revision);
  EXPECT_EQ(idOf("Film Player"), app);
  EXPECT_EQ(errorName(call("Event", "isvu", prevent, "clicked", "s", "", 0U)), "");
  EXPECT_THAT(chosen, ElementsAre("toggle"));

  // Another layout: an entry more, or an entry of another kind in a place.
  const auto relaidOnce = [&](const std::vector<MenuEntry>& menu) {
    // Taken before show(), so the wait is for one signal more than there were, whatever earlier
    // menus have sent.
    const int before = relaid.count;
    exporter_->show(menu);
    return pumpUntil([&] { return relaid.count == before + 1; });
  };
  // Each menu differs in layout from the one shown before it: the third has a tenth entry, the
  // fourth a separator in that place, the fifth an entry there again. That makes three new
  // revisions.
  StatusMenu third;
  third.menu.push_back(MenuEntry::item("Backup", std::nullopt));
  EXPECT_TRUE(relaidOnce(third.menu));
  StatusMenu fourth;
  fourth.menu.push_back(MenuEntry::separator());
  EXPECT_TRUE(relaidOnce(fourth.menu));
  StatusMenu fifth;
  fifth.menu.push_back(MenuEntry::item("Backup", std::nullopt));
  EXPECT_TRUE(relaidOnce(fifth.menu));
  EXPECT_EQ(exporter_->revision(), revision + 3);
  // Still the one signal from the second menu: a new layout is announced by LayoutUpdated alone.
  EXPECT_EQ(changed.count, 1);
}

TEST_F(DBusMenuTest, ChangedPropertiesNameWhatWentAway) {
  exportMenu();
  StatusMenu status;
  exporter_->show(status.menu);
  Signals updated;
  watch("ItemsPropertiesUpdated", updated);
  const std::uint32_t revision = exporter_->revision();
  const std::int32_t forever = idOf("Indefinitely");
  const std::int32_t hour = idOf("For 1 Hour");
  const std::int32_t app = idOf("gnome__shell");

  status.forever().checked = false;
  status.hour().checked = true;
  // Without a tooltip the entry has no accessible-desc any more. That is a property gone, not
  // changed, so it belongs in the signal's second part, which lists names without values.
  status.menu[StatusMenu::kApp].toolTip.reset();
  status.menu[StatusMenu::kApp].label = "gnome_shell (2)";
  exporter_->show(status.menu);
  ASSERT_TRUE(pumpUntil([&] { return updated.count >= 1; }));
  EXPECT_EQ(updated.count, 1);
  EXPECT_EQ(exporter_->revision(), revision);

  sd_bus_message* m = updated.last.get();
  EXPECT_EQ(readChanged(m),
            (ChangedProperties{{forever, props({{"toggle-state", std::int32_t{0}}})},
                               {hour, props({{"toggle-state", std::int32_t{1}}})},
                               {app, props({{"label", std::string("gnome__shell (2)")}})}}));
  const char* name = nullptr;
  std::int32_t id = 0;
  // Continues where readChanged() left the position. Reading in the other order would not work, as
  // readChanged() rewinds the message.
  ASSERT_GE(sd_bus_message_enter_container(m, 'a', "(ias)"), 0);
  ASSERT_GT(sd_bus_message_enter_container(m, 'r', "ias"), 0);
  ASSERT_GE(sd_bus_message_read(m, "i", &id), 0);
  EXPECT_EQ(id, app);
  // For an array, the count comes first and then a place for each element: one string is read.
  ASSERT_GE(sd_bus_message_read(m, "as", 1, &name), 0);
  EXPECT_STREQ(name, "accessible-desc");

  // GetLayout agrees with what was announced.
  EXPECT_EQ(layout().children[3].properties.count("accessible-desc"), 0U);
}

TEST_F(DBusMenuTest, ClickRepliesFirstThenRunsTheCommandOnce) {
  int runs = 0;
  bool replyWasWaiting = false;
  exportMenu(DBusMenuExporter::Hooks{
      .opening = {}, .closed = {}, .chosen = [&](const MenuCommand& command) {
        ++runs;
        EXPECT_EQ(command, MenuCommand::of(MenuCommand::Kind::toggle));
        // A poll with timeout 0 asks whether the client's socket can be read right now. If it can
        // while the command runs, the reply was written before, so a command that takes long or
        // ends the program does not leave the host waiting.
        pollfd fd{sd_bus_get_fd(client_.get()), POLLIN, 0};
        replyWasWaiting = poll(&fd, 1, 0) == 1;
        // Replacing the menu, and with it the entry, from inside its own command.
        exporter_->show({});
      }});
  exporter_->show(StatusMenu().menu);
  const std::int32_t prevent = idOf("Prevent Sleep");
  const auto reply = call("Event", "isvu", prevent, "clicked", "i", 0, 0U);
  EXPECT_EQ(errorName(reply), "");
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(replyWasWaiting);
  // The empty menu shown from inside the command is the one in force; the click did not bring the
  // old entries back.
  EXPECT_EQ(outline(layout()), "*");
}

TEST_F(DBusMenuTest, ClicksThatChooseNothingDoNothing) {
  exportMenu();
  StatusMenu status;
  exporter_->show(status.menu);
  const Node root = layout();
  struct Case {
    std::int32_t id;
    const char* event;
  };
  // The disabled entry and the header both have a command, so their flag and kind are what stop
  // the click. An event of another name is passed over as well, and so is a click on the root. The
  // calls still succeed, since ignoring an event is not an error.
  const std::vector<Case> cases = {
      {root.children[4].id, "clicked"},  // disabled
      {root.children[2].id, "clicked"},  // section header
      {root.children[1].id, "clicked"},  // separator
      {root.children[6].id, "clicked"},  // submenu without a command
      {root.children[0].id, "hovered"}, {root.children[0].id, "x-tarnwick-unknown"}, {0, "clicked"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorName(call("Event", "isvu", c.id, c.event, "s", "", 0U)), "") << c.id;
  }
  EXPECT_TRUE(chosen.empty());
}

TEST_F(DBusMenuTest, EventGroupRunsItsFirstClickOnlyAndListsUnknownIds) {
  exportMenu();
  StatusMenu status;
  exporter_->show(status.menu);
  const std::int32_t quit = idOf("Quit Tarnwick");
  const std::int32_t hour = idOf("For 1 Hour");
  // Four events: -3, hour, quit and -3 again. The unknown id in front does not use up the one
  // click, so hour runs and quit does not, and -3 is listed once although it came twice.
  const auto reply = call("EventGroup", "a(isvu)", 4, -3, "clicked", "i", 0, 0U, hour, "clicked",
                          "i", 0, 0U, quit, "clicked", "i", 0, 0U, -3, "clicked", "i", 0, 0U);
  ASSERT_EQ(errorName(reply), "");
  EXPECT_THAT(readInts(reply.get()), ElementsAre(-3));
  EXPECT_THAT(chosen, ElementsAre("Prevent Idle Sleep"));
}

TEST_F(DBusMenuTest, AThousandClicksInOneGroupAreOneClick) {
  exportMenu();
  StatusMenu status;
  exporter_->show(status.menu);
  const std::int32_t hour = idOf("For 1 Hour");
  const auto reply = callWith("EventGroup", [&](sd_bus_message* m) {
    TRY(sd_bus_message_open_container(m, 'a', "(isvu)"));
    // All thousand name the same entry, and one message carries them. The array is opened by hand
    // because its elements are added in a loop.
    for (int i = 0; i < 1000; ++i)
      TRY(sd_bus_message_append(m, "(isvu)", hour, "clicked", "i", 0, 0U));
    return sd_bus_message_close_container(m);
  });
  ASSERT_EQ(errorName(reply), "");
  EXPECT_THAT(chosen, ElementsAre("Prevent Idle Sleep"));
}

TEST_F(DBusMenuTest, OpeningAndClosingReachTheHooks) {
  int opened = 0;
  int closed = 0;
  // Switches the opening hook between leaving the menu alone and changing it, the two cases that
  // AboutToShow has to tell apart.
  bool rebuild = false;
  StatusMenu status;
  DBusMenuExporter::Hooks hooks;
  hooks.opening = [&] {
    ++opened;
    // Adds a further Backup at each opening, so the layout differs every time and not only the
    // first.
    if (rebuild) {
      status.menu.push_back(MenuEntry::item("Backup", std::nullopt));  // something new
      exporter_->show(status.menu);
    }
  };
  hooks.closed = [&] { ++closed; };
  exportMenu(std::move(hooks));

  const auto needUpdate = [&](const sd::Message& reply) {
    // Starts at -1, so a read that fails cannot look like either answer.
    int b = -1;
    EXPECT_GE(sd_bus_message_read_basic(reply.get(), 'b', &b), 0);
    return b;
  };
  // The reply says whether the host has to fetch the layout again: 0 here because the hook changed
  // nothing, 1 below once the hook has shown a longer menu.
  EXPECT_EQ(needUpdate(call("AboutToShow", "i", 0)), 0);
  EXPECT_EQ(opened, 1);
  rebuild = true;
  const std::uint32_t before = exporter_->revision();
  EXPECT_EQ(needUpdate(call("AboutToShow", "i", 0)), 1);
  EXPECT_EQ(opened, 2);
  EXPECT_GT(exporter_->revision(), before);
  // The hook stands for the whole menu opening, so asking about a submenu leaves the count at 2
  // and reports no change.
  EXPECT_EQ(needUpdate(call("AboutToShow", "i", idOf("Duration"))), 0);
  EXPECT_EQ(opened, 2);

  // Three ids: the root and 999 twice. The first array in the reply holds the items to fetch
  // again, the second the unknown ids without repeats. Because one id is known, the call succeeds.
  const auto group = call("AboutToShowGroup", "ai", 3, 0, 999, 999);
  ASSERT_EQ(errorName(group), "");
  EXPECT_THAT(readInts(group.get()), ElementsAre(0));
  EXPECT_THAT(readInts(group.get()), ElementsAre(999));
  EXPECT_EQ(opened, 3);

  // Hosts can announce an opening by this event instead of AboutToShow, and it reaches the same
  // hook.
  EXPECT_EQ(errorName(call("Event", "isvu", 0, "opened", "i", 0, 0U)), "");
  EXPECT_EQ(opened, 4);
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(errorName(call("Event", "isvu", 0, "closed", "s", "", 0U)), "");
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(errorName(call("EventGroup", "a(isvu)", 1, 0, "closed", "i", 0, 0U)), "");
  EXPECT_EQ(closed, 2);
}

TEST_F(DBusMenuTest, GroupPropertiesAndSingleProperties) {
  exportMenu();
  StatusMenu status;
  exporter_->show(status.menu);
  const std::int32_t quit = idOf("Quit Tarnwick");
  // Four ids and then one name. The reply must hold quit once although it is asked for twice, and
  // pass over 9999 and -1 without an error.
  auto reply = callWith("GetGroupProperties", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "aias", 4, quit, 9999, quit, -1, 1, "label");
  });
  ASSERT_EQ(errorName(reply), "");
  ASSERT_GE(sd_bus_message_enter_container(reply.get(), 'a', "(ia{sv})"), 0);
  std::vector<std::pair<std::int32_t, std::map<std::string, Value>>> items;
  while (sd_bus_message_enter_container(reply.get(), 'r', "ia{sv}") > 0) {
    auto& item = items.emplace_back();
    ASSERT_GE(sd_bus_message_read_basic(reply.get(), 'i', &item.first), 0);
    ASSERT_GE(readProperties(reply.get(), item.second), 0);
    ASSERT_GE(sd_bus_message_exit_container(reply.get()), 0);
  }
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0].first, quit);
  EXPECT_EQ(items[0].second, props({{"label", std::string("Quit Tarnwick")}}));

  // No ids: every item, the root included.
  reply = call("GetGroupProperties", "aias", 0, 0);
  ASSERT_EQ(errorName(reply), "");
  int count = 0;
  ASSERT_GE(sd_bus_message_enter_container(reply.get(), 'a', "(ia{sv})"), 0);
  while (sd_bus_message_skip(reply.get(), "(ia{sv})") > 0) ++count;
  // The root, nine top-level entries and the two choices under Duration.
  EXPECT_EQ(count, 12);

  struct Case {
    const char* name;
    Value value;
  };
  // GetProperty answers for defaults as well, which GetLayout leaves out: Quit is enabled, is of
  // the type "standard" and has toggle-state -1, as it is no checkmark.
  const std::vector<Case> cases = {
      {"shortcut", Shortcut{{"Control", "q"}}},
      {"label", std::string("Quit Tarnwick")},
      {"enabled", true},
      {"toggle-state", std::int32_t{-1}},
      {"type", std::string("standard")},
  };
  for (const auto& c : cases) {
    reply = call("GetProperty", "is", quit, c.name);
    ASSERT_EQ(errorName(reply), "") << c.name;
    Value value;
    ASSERT_GE(readValue(reply.get(), value), 0);
    EXPECT_EQ(value, c.value) << c.name;
  }
}

TEST_F(DBusMenuTest, InterfacePropertiesHaveTheirTypes) {
  exportMenu();
  struct Case {
    const char* name;
    const char* signature;
  };
  for (const auto& c : std::vector<Case>{
           {"Version", "u"}, {"TextDirection", "s"}, {"Status", "s"}, {"IconThemePath", "as"}}) {
    // Built by hand because callWith() always uses the menu's own interface, and properties are
    // read through the standard one.
    sd_bus_message* raw = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(client_.get(), &raw, nullptr, kPath,
                                             "org.freedesktop.DBus.Properties", "Get"),
              0);
    const sd::Message message(raw);
    ASSERT_GE(sd_bus_message_append(raw, "ss", kInterface, c.name), 0);
    sd::Message reply;
    sd_bus_slot* slot = nullptr;
    // A timeout of 0 selects the library's default; pumpUntil() limits the wait to five seconds
    // anyway.
    ASSERT_GE(sd_bus_call_async(client_.get(), &slot, raw, &DBusMenuTest::onReply, &reply, 0), 0);
    const sd::Slot pending(slot);
    ASSERT_TRUE(pumpUntil([&] { return reply != nullptr; }));
    ASSERT_EQ(errorName(reply), "") << c.name;
    char type = 0;
    const char* contents = nullptr;
    ASSERT_GE(sd_bus_message_peek_type(reply.get(), &type, &contents), 0);
    // For a variant, `contents` is the signature of the value inside, which is what hosts check.
    EXPECT_STREQ(contents, c.signature) << c.name;
    if (std::string_view(c.name) == "Version") {
      std::uint32_t version = 0;
      ASSERT_GE(sd_bus_message_read(reply.get(), "v", "u", &version), 0);
      EXPECT_EQ(version, 3U);
    }
  }
}

TEST_F(DBusMenuTest, TextThatIsNotUtf8StillGoesOut) {
  exportMenu();
  // D-Bus strings must be valid UTF-8 without a NUL, or the message cannot be built, and one bad
  // label would cost the host the whole menu. The é is valid and must survive between the bytes
  // that are not.
  auto entry = MenuEntry::item(std::string("caf\xC3\xA9_\xFF\xC0\xAF\xED\xA0\x80\xEF\xBF\xBE", 15),
                               std::nullopt);
  entry.shortcut = "\xFE";
  // A NUL in the middle, with text after it: "end" in the result shows that the label is not cut
  // there as a C string would be.
  entry.label.push_back('\0');
  entry.label += "end";
  entry.toolTip = "\xE2\x82";
  exporter_->show({entry});
  const Node root = layout();
  ASSERT_EQ(root.children.size(), 1U);
  // U+FFFD, the replacement character. Six of them stand between the doubled underscore and "end";
  // the lone byte of the shortcut and the unfinished sequence of the tooltip become one each.
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(root.children[0].properties,
            props({{"label", "caf\xC3\xA9__" + r + r + r + r + r + r + "end"},
                   {"shortcut", Shortcut{{"Control", r}}},
                   {"accessible-desc", r}}));
}

// Hosts take a single underscore as the mark of the access key and two as one literal underscore,
// so each is doubled: one becomes two, and two become four.
TEST(Label, DoublesTheAccessKeyMarker) { EXPECT_EQ(dbusmenu::label("a_b__c"), "a__b____c"); }

TEST_F(DBusMenuTest, AThousandItemsInOneLayout) {
  exportMenu();
  std::vector<MenuEntry> menu;
  menu.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    menu.push_back(
        MenuEntry::item("Process_" + std::to_string(i) + std::string(100, 'x'), std::nullopt));
  }
  exporter_->show(menu);
  const Node root = layout();
  ASSERT_EQ(root.children.size(), 1000U);
  EXPECT_EQ(std::get<std::string>(root.children[999].properties.at("label")),
            "Process__999" + std::string(100, 'x'));

  // A huge list of ids that are not there.
  std::vector<std::int32_t> ids(100'000);
  // Counts from -1 down to -100000, so the ids are all different and none belongs to an item.
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = -static_cast<std::int32_t>(i) - 1;
  const auto reply = callWith("AboutToShowGroup", [&](sd_bus_message* m) {
    // The size is in bytes, here 100000 times 4.
    return sd_bus_message_append_array(m, 'i', ids.data(), ids.size() * sizeof(std::int32_t));
  });
  ASSERT_EQ(errorName(reply), "");
  // The first array, the items to fetch again, is empty; the next read takes the second, where
  // each of the unknown ids is listed. With no known id at all the call still succeeds, unlike an
  // EventGroup.
  EXPECT_TRUE(readInts(reply.get()).empty());
  EXPECT_EQ(readInts(reply.get()).size(), ids.size());
}

// D-Bus allows 64 levels of nesting in a message: submenus below the sixteenth level are left
// out, and the layout still goes out.
TEST_F(DBusMenuTest, SubmenusTooDeepToSendAreLeftOut) {
  exportMenu();
  MenuEntry deepest = MenuEntry::item("level 40", std::nullopt);
  // Built from the inside out: level 40 goes into 39, that into 38, and so on until level 1 is the
  // outermost entry.
  for (int level = 39; level >= 1; --level) {
    MenuEntry above = MenuEntry::item("level " + std::to_string(level), std::nullopt);
    above.submenu.push_back(std::move(deepest));
    deepest = std::move(above);
  }
  exporter_->show({deepest});
  const Node root = layout();
  int depth = 0;
  // Counts the steps from the root along first children. Sixteen steps end at "level 16", so
  // levels 17 to 40 were left out while the items above them arrived.
  for (const Node* node = &root; !node->children.empty(); node = &node->children[0]) ++depth;
  EXPECT_EQ(depth, 16);
}

class PngFiles : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    // The stream is a temporary and closes at the end of the statement, so the bytes are in the
    // file before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  testing::TempFolder temp_{"tarnwick-dbusmenu"};
  // Refers into temp_ and therefore has to be declared after it.
  const std::filesystem::path& dir_ = temp_.path();
};

TEST_F(PngFiles, ReadsOnlySmallRegularPngFiles) {
  const std::string png = "\x89PNG\r\n\x1A\n rest of the image";
  constexpr std::size_t kCap = std::size_t{256} * 1024;
  const std::string fifo = (dir_ / "fifo").string();
  // Opening a FIFO for reading normally blocks until someone writes to it. The reader has to turn
  // it down without waiting, or this test would hang.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    bool read;
  };
  // The limit is inclusive: edge.png is filled up to exactly 256 KiB, 262144 bytes, and is read,
  // while big.png exceeds it by the length of `png`. Size and extension are not enough: text.png
  // has the name but not the signature, and short.png has only its first four bytes.
  const std::vector<Case> cases = {
      {write("icon.png", png), true},
      {write("text.png", "not an image at all"), false},
      {write("short.png", "\x89PNG"), false},
      {write("big.png", png + std::string(kCap, 'x')), false},
      {write("edge.png", png + std::string(kCap - png.size(), 'x')), true},
      {fifo, false},
      {dir_.string(), false},
      {(dir_ / "missing.png").string(), false},
  };
  for (const auto& c : cases) {
    const auto bytes = dbusmenu::readPng(c.path);
    EXPECT_EQ(!bytes.empty(), c.read) << c.path;
  }
  EXPECT_EQ(dbusmenu::readPng(cases[0].path), std::vector<std::uint8_t>(png.begin(), png.end()));

  MenuEntry entry = MenuEntry::item("App", std::nullopt);
  entry.icon = MenuIcon{cases[0].path};
  const auto properties = dbusmenu::entryProperties(entry);
  // The label and the icon. A path to a file is sent as the image's bytes in icon-data, unlike a
  // name such as org.gnome.Shell, which goes out as icon-name.
  ASSERT_EQ(properties.size(), 2U);
  EXPECT_EQ(properties[1].name, "icon-data");
  // An icon that cannot be read is dropped, leaving the label alone, rather than sent as empty
  // data.
  entry.icon = MenuIcon{fifo};
  EXPECT_EQ(dbusmenu::entryProperties(entry).size(), 1U);
}

TEST(DBusMenuExporterCreate, RefusesWhatCannotBeExported) {
  EXPECT_FALSE(DBusMenuExporter::create(nullptr, kPath, {}).ok());
  sd_bus* raw = nullptr;
  // Never started: exporting only registers the object with the connection, so no peer is needed
  // here.
  ASSERT_GE(sd_bus_new(&raw), 0);
  const sd::Bus bus(raw);
  EXPECT_FALSE(DBusMenuExporter::create(bus.get(), "not a path", {}).ok());
  // Kept in a variable because the path is taken only while the first exporter lives; the second
  // attempt has to fail on that.
  auto first = DBusMenuExporter::create(bus.get(), kPath, {});
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(DBusMenuExporter::create(bus.get(), kPath, {}).ok());
}

}  // namespace
}  // namespace tarnwick
