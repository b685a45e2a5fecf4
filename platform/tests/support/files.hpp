// SPDX-License-Identifier: GPL-3.0-or-later

// Files as the tests see them: folders of their own, files read whole, and waited for as the
// program writes them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testing {

// A folder of the test's own, made under $TMPDIR (or /tmp when $TMPDIR is unset, too long or has
// characters that would need escaping in a D-Bus address or a bus configuration: sockets go in
// it), and removed with all it holds when it goes.
class TempFolder {
 public:
  // `prefix` starts the folder's name. Throws std::system_error when it cannot be made.
  explicit TempFolder(const std::string& prefix = "tarnwick");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // The folder's own path as text, and a name inside it.
  [[nodiscard]] const std::string& string() const { return text_; }
  std::string operator/(const std::string& name) const { return text_ + "/" + name; }

 private:
  std::filesystem::path path_;
  std::string text_;
};

// The whole text of the file at `path`; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// True once pred(text of `path`) holds: checked now and after every change inside `folder`
// (inotify, folders created below it included). False at the deadline.
bool waitForFile(const std::filesystem::path& folder, const std::filesystem::path& path,
                 const std::function<bool(const std::string&)>& pred,
                 std::chrono::milliseconds deadline = std::chrono::seconds(10));

// The first file that matches one of `patterns` (glob patterns, tried in order) and may be run:
// where this release installs a program that moved between releases. Empty when none does.
std::optional<std::string> firstInstalled(const std::vector<std::string>& patterns);

}  // namespace tarnwick::testing
