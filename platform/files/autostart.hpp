// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

#include <optional>
#include <string>

#include "platform/files/files.hpp"
#include "shell/ports.hpp"

namespace tarnwick {

// Start at login as the desktop does it: an XDG autostart entry that runs the program.
class XdgAutostart final : public LoginItem {
 public:
  // `executable` is the program to start; none when it cannot be named.
  XdgAutostart(std::string entryPath, std::optional<std::string> executable)
      : entryPath_(std::move(entryPath)), executable_(std::move(executable)) {}

  // Enabled while the entry exists and is not switched off (Hidden, or GNOME's own switch).
  [[nodiscard]] LoginItemStatus status() const override;
  // Writes a fresh entry, replacing one that was switched off.
  Status registerItem() override;
  Status unregisterItem() override;

 private:
  std::string entryPath_;
  std::optional<std::string> executable_;
};

// $XDG_CONFIG_HOME/autostart/tarnwick.desktop; empty when there is no home folder.
[[nodiscard]] std::string autostartEntryPath(const EnvironmentLookup& getenv);

// The absolute path of the running program, if it still exists there.
[[nodiscard]] std::optional<std::string> ownExecutable();

// One argument of an Exec line: quoted, with the characters that are special inside quotes
// escaped, and "%" doubled since field codes start with it.
[[nodiscard]] std::string quoteExecArgument(const std::string& argument);

}  // namespace tarnwick
