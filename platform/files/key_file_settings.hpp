// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "platform/files/files.hpp"
#include "shell/ports.hpp"

namespace tarnwick {

// The text of a key file in GLib's format: "[Group]" headers, "key=value" entries, "#" comments.
// It is kept as the lines it was read from, so that writing a value back changes only the line
// of that value: a user's comments, and keys and groups of other versions, survive us.
//
// Reading never fails, whatever the bytes: a line that is neither a header nor an entry is kept
// and otherwise ignored. An entry before any header belongs to no group. A line that opens a
// header but is not a valid one starts a group that no name reaches, so the entries under it
// cannot pass for those of the group above. Of several entries of a key in a group, the last
// counts. "key[locale]" is a key of its own.
class KeyFile {
 public:
  [[nodiscard]] static KeyFile parse(std::string_view text);
  // The text that was parsed, with the changes made since.
  [[nodiscard]] std::string serialize() const;

  // The unescaped value; none when the group has no such key.
  [[nodiscard]] std::optional<std::string> value(std::string_view group,
                                                 std::string_view key) const;
  // Rewrites the value of the entry that counts, where it stands; adds a missing entry after the
  // last entry of the group, and a missing group at the end. Fails with EINVAL for a group name,
  // key or value the format cannot hold (a NUL, a line break in a key, a key that would read
  // back as something else).
  Status setValue(std::string_view group, std::string_view key, std::string_view value);

 private:
  std::vector<std::string> lines_;  // without their '\n'
  bool endsWithNewline_ = false;
};

// The settings of group "Tarnwick" of the key file at a path. Every read goes to the file, so
// that an edit made while the program runs is seen. A file that cannot be read (missing, not a
// regular file, over 1 MiB, no permission) has no keys; writing over such a file, other than a
// missing one, fails instead of losing what it holds. Writes replace the file atomically.
class KeyFileSettings final : public SettingsStore {
 public:
  static constexpr std::string_view kGroup = "Tarnwick";

  explicit KeyFileSettings(std::string path) : path_(std::move(path)) {}

  [[nodiscard]] const std::string& path() const { return path_; }

  // Whether the stored text reads as yes, as a person who edits the file may write it: true
  // for "true", "yes", "1", "01", "Yes please"; false for "false", "no", "0", "000", "maybe".
  [[nodiscard]] bool boolForKey(std::string_view key) const override;
  [[nodiscard]] std::optional<std::string> stringForKey(std::string_view key) const override;
  // Stores "true" or "false".
  Status setBool(std::string_view key, bool value) override;
  Status setString(std::string_view key, std::string_view value) override;

 private:
  std::string path_;
};

// $XDG_CONFIG_HOME/tarnwick/tarnwick.conf, where XDG_CONFIG_HOME counts only when it is an
// absolute path; otherwise the same under ~/.config, with the home folder taken from HOME when
// that is absolute, else from the user's passwd entry. Empty when there is no home folder to be
// found: nothing is then read, and writes fail.
[[nodiscard]] std::string defaultSettingsPath();
[[nodiscard]] std::string defaultSettingsPath(const EnvironmentLookup& getenv);

}  // namespace tarnwick
