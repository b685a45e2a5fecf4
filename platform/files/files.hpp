// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// Reading and replacing the small files the program keeps, and where they live.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "engine/error.hpp"

namespace tarnwick {

struct FileText {
  std::string text;
  mode_t permissions = 0;
};

// Reads the rest of the open file `fd` into `text` (replacing what it held), at most `cap` bytes;
// sets `truncated` when there was more. False when a read fails, with errno saying why.
bool readUpTo(int fd, std::size_t cap, std::string& text, bool& truncated);

// The whole of a regular file of at most `maxSize` bytes. Fails with -ENOENT when there is no
// file, so that a writer can tell "nothing yet" from "something it must not overwrite"; with
// -EISDIR, -EINVAL or -EFBIG for a folder, anything else that is not a regular file, or a file
// too large. Never blocks on a FIFO.
Result<FileText> readRegularFile(const std::string& path, std::size_t maxSize);

// Replaces the file at `path` atomically, creating its folders (0700) as needed.
Status replaceFile(const std::string& path, std::string_view contents, mode_t permissions);

// Removes what replaceFile() leaves beside `path` when the program is killed halfway through a
// write: regular files of ours named as its temporary files are, untouched for a minute (no
// write takes that long, so one that another instance is making is left alone). Returns how many
// were removed; anything it cannot remove stays, silently.
int removeLeftoversOfReplacing(const std::string& path);

// `path` without the slashes at its end; "/" stays "/".
[[nodiscard]] std::string withoutTrailingSlashes(std::string path);

// `name` in `folder`, with one slash between them.
[[nodiscard]] std::string inFolder(const std::string& folder, std::string_view name);

// Looks an environment variable up, as std::getenv does; null when it is not set.
using EnvironmentLookup = std::function<const char*(const char*)>;

// $XDG_CONFIG_HOME when it is an absolute path; otherwise ~/.config, with the home folder taken
// from HOME when that is absolute, else from the user's passwd entry. Empty when there is no
// home folder to be found.
[[nodiscard]] std::string configHome(const EnvironmentLookup& getenv);

}  // namespace tarnwick
