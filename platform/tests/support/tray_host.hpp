// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// A small tray host of our own for the integration tests: it owns the StatusNotifierWatcher name
// on the private session bus and then does what real hosts do with an item: reads its
// properties, calls Activate, asks before opening the menu, reads the layout and sends clicks.

#include <sys/types.h>
#include <systemd/sd-event.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testing {

// How a tray host's watcher treats its first registrations, to play a tray that is not ready.
struct TrayHostBehaviour {
  int failRegistrations = 0;    // answered with an error
  int ignoreRegistrations = 0;  // never answered
  // False: a bystander beside a real tray, which hosts the items; it takes no name and talks to
  // the item named with useItem().
  bool watcher = true;
  // What the watcher says of its hosts: false plays a watcher that nothing draws, such as one
  // started by a program of its own.
  bool hostRegistered = true;
};

class TrayHost {
 public:
  // One entry of the menu layout, with every property written out as text.
  struct Node {
    int id = 0;
    std::map<std::string, std::string> properties;
    std::vector<Node> children;

    [[nodiscard]] std::string property(const std::string& name) const {
      auto it = properties.find(name);
      return it == properties.end() ? std::string() : it->second;
    }
  };

  using Behaviour = TrayHostBehaviour;

  // Connects to the session bus at `address` and takes the watcher's name.
  explicit TrayHost(const std::string& address, Behaviour behaviour = {});
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // Has `loop` serve the tray, beside what the test's loop serves, in place of the waits below.
  void attach(sd_event* loop);

  // True once an item has registered with this watcher.
  bool waitForItem(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // True once the watcher has been called `count` times to register an item, answered or not.
  bool waitForRegistrationCalls(int count,
                                std::chrono::milliseconds deadline = std::chrono::seconds(10));
  [[nodiscard]] const std::string& itemService() const;
  // Talks to the item at `service` whether it has registered or not; empty forgets it.
  void useItem(const std::string& service);

  // A property of the item, written out as text ("true"/"false" for booleans).
  std::string itemProperty(const std::string& name);
  // The sizes of the item's IconPixmap, as "16x16" and so on.
  std::vector<std::string> iconPixmapSizes();

  // How many signals `member` of the item's or the menu's interface have come so far, and the
  // last one's first argument when it is a number (LayoutUpdated's revision).
  int signalCount(const std::string& member);
  std::uint32_t lastRevision() const;
  // True once `count` signals `member` have come in all; false at the deadline.
  bool waitForSignals(const std::string& member, int count,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10));

  // ProvideXdgActivationToken(token), as Plasma calls it before the clicks it reports.
  void provideActivationToken(const std::string& token);

  // A host registers with the watcher, or its last one goes, as the watcher announces it; and how
  // often the watcher has been asked whether it has one.
  void setHostRegistered(bool registered);
  [[nodiscard]] int hostReads() const;

  void activate();
  void contextMenu();
  void secondaryActivate();
  void scroll(int delta, const char* orientation);
  // AboutToShow(0) on the item's menu: whether the menu needs an update.
  bool aboutToShow();
  Node layout();
  void event(int id, const std::string& type);
  void click(int id) { event(id, "clicked"); }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The first node, depth first, whose label is `label` (mnemonic escapes removed).
const TrayHost::Node* findLabel(const TrayHost::Node& root, const std::string& label);

}  // namespace tarnwick::testing
