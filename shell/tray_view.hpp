// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// What the tray shows of the program, as a value: the icon, its tooltip and its menu. The shell
// computes it from its state; the platform publishes it and tells the desktop only what changed
// since the last one.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/running_application.hpp"
#include "engine/sleep_prevention_mode.hpp"

namespace tarnwick {

// What choosing a menu entry does.
struct MenuCommand {
  enum class Kind { toggle, selectMode, activateBlocker, startAtLogin, checkForUpdates, quit };
  static MenuCommand of(Kind kind) {
    MenuCommand command;
    command.kind = kind;
    return command;
  }
  static MenuCommand selecting(SleepPreventionMode mode) {
    MenuCommand command = of(Kind::selectMode);
    command.mode = mode;
    return command;
  }
  static MenuCommand activating(std::shared_ptr<RunningApplication> application) {
    MenuCommand command = of(Kind::activateBlocker);
    command.application = std::move(application);
    return command;
  }

  Kind kind = Kind::toggle;
  SleepPreventionMode mode = SleepPreventionMode::idleSleep;  // selectMode's
  std::shared_ptr<RunningApplication> application;            // activateBlocker's
  friend bool operator==(const MenuCommand&, const MenuCommand&) = default;
};

// A picture beside an entry's label.
struct MenuIcon {
  std::string source;  // a name in the icon theme, or the absolute path of an image file
  int width = 16;      // the size it is drawn at
  int height = 16;
  friend bool operator==(const MenuIcon&, const MenuIcon&) = default;
};

struct MenuEntry {
  enum class Kind { item, separator, header };

  static MenuEntry item(std::string label, std::optional<MenuCommand> command) {
    MenuEntry entry;
    entry.label = std::move(label);
    entry.command = std::move(command);
    return entry;
  }
  static MenuEntry separator() {
    MenuEntry entry;
    entry.kind = Kind::separator;
    return entry;
  }
  // A title over the entries that follow it; it cannot be chosen.
  static MenuEntry header(std::string label) {
    MenuEntry entry;
    entry.kind = Kind::header;
    entry.label = std::move(label);
    entry.enabled = false;
    return entry;
  }

  Kind kind = Kind::item;
  std::string label;
  // What choosing it does; none: nothing (it carries a submenu, or is only shown).
  std::optional<MenuCommand> command;
  bool enabled = true;
  // The check mark of an entry that toggles (shown as an empty box while off); none for the
  // entries that are not toggles.
  std::optional<bool> checked;
  std::string shortcut;  // a key pressed with Control
  std::optional<MenuIcon> icon;
  std::optional<std::string> toolTip;  // where screen readers find it
  std::vector<MenuEntry> submenu;
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

struct TrayView {
  std::string symbol;       // the glyph's symbol name
  std::string description;  // its words for assistive technology, and the tooltip's title
  // That the item needs the user's attention, and why in a sentence (none: all is well).
  std::optional<std::string> problem;
  // A sentence on the state of things, for the tooltip while there is no problem.
  std::optional<std::string> statusText;
  std::vector<MenuEntry> menu;
  friend bool operator==(const TrayView&, const TrayView&) = default;
};

}  // namespace tarnwick
