// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/files/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/files/key_file_settings.hpp"

namespace tarnwick {
namespace {

// Keeps start at login as a single desktop entry file, which is itself the only record of whether
// it is on. status() parses that file afresh on each call, registerItem() builds a complete entry
// and replaces the file with it, and unregisterItem() deletes it. autostartEntryPath() and
// ownExecutable() work out values of the kind the constructor takes.
constexpr const char* kGroup = "Desktop Entry";
// An entry is a few lines; the size cap only keeps a stray huge file from costing memory.
constexpr std::size_t kMaxEntrySize = std::size_t{64} * 1024;

}  // namespace

LoginItemStatus XdgAutostart::status() const {
  if (!executable_) return LoginItemStatus::notFound;
  // Any failed read counts as not registered, be it a missing file, a folder or one over the cap.
  auto entry = readRegularFile(entryPath_, kMaxEntrySize);
  if (!entry) return LoginItemStatus::notRegistered;
  const KeyFile file = KeyFile::parse(entry->text);
  // The match is exact, and an absent key matches neither test, so an entry without both switches
  // is enabled.
  if (file.value(kGroup, "Hidden") == "true") return LoginItemStatus::notRegistered;
  if (file.value(kGroup, "X-GNOME-Autostart-enabled") == "false") {
    return LoginItemStatus::notRegistered;
  }
  return LoginItemStatus::enabled;
}

Status XdgAutostart::registerItem() {
  if (!executable_) return Error{-ENOENT, {}, "the program cannot name its own executable"};
  if (entryPath_.empty()) return Error{-ENOENT, {}, "there is no home folder for autostart"};
  KeyFile file;
  for (const auto& [key, value] : {
           // The first pair names its type because the list's element type is deduced from it
           // alone.
           std::pair<const char*, std::string>{"Type", "Application"},
           {"Name", "Tarnwick"},
           {"Comment", "Keep the computer awake, and see which programs keep it awake"},
           {"Exec", quoteExecArgument(*executable_)},
           {"Icon", "org.tarnwick.Tarnwick"},
           {"Terminal", "false"},
           {"X-GNOME-Autostart-enabled", "true"},
       }) {
    // setValue() escapes once more: a "\$" from quoteExecArgument() is stored as "\\$" and reads
    // back as "\$".
    if (auto set = file.setValue(kGroup, key, value); !set) return set;
  }
  return replaceFile(entryPath_, file.serialize(), 0644);
}

Status XdgAutostart::unregisterItem() {
  // An entry already gone is success, so repeated calls are harmless.
  if (::unlink(entryPath_.c_str()) != 0 && errno != ENOENT) {
    return errnoError(-errno, "cannot remove autostart entry " + entryPath_);
  }
  return Ok{};
}

std::string autostartEntryPath(const EnvironmentLookup& getenv) {
  const std::string config = configHome(getenv);
  return config.empty() ? std::string() : inFolder(config, "autostart/tarnwick.desktop");
}

std::optional<std::string> ownExecutable() {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink() cuts a long path silently and adds no NUL, so a full buffer counts as failure.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
  std::string path(buffer, static_cast<std::size_t>(length));
  // A program replaced while it runs can no longer be started under its old name.
  if (path.front() != '/' || path.ends_with(" (deleted)")) return std::nullopt;
  return path;
}

std::string quoteExecArgument(const std::string& argument) {
  std::string quoted = "\"";
  for (const char c : argument) {
    // For example, /opt/a$b/50% becomes "/opt/a\$b/50%%", quotes included.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace tarnwick
