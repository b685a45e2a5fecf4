// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/applications/application_units.hpp"

#include <cstddef>
#include <optional>

#include "engine/utf8.hpp"
#include "platform/applications/ascii.hpp"

namespace tarnwick {
namespace {

// Desktop ids come from unit names and file names, both capped at 255 bytes by the kernel or
// systemd; anything longer is not one.
constexpr std::size_t kMaxIdSize = 255;

int hexValue(char c) {
  if (ascii::isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Units to desktop ids

// Undoes systemd's escaping of unit names, where every byte outside [A-Za-z0-9:_.] is "\xNN".
// None for a backslash that starts anything else, since such a name was not made by systemd.
std::optional<std::string> unescapeUnitName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (text.size() - i < 4 || text[i + 1] != 'x') return std::nullopt;
    const int high = hexValue(text[i + 2]);
    const int low = hexValue(text[i + 3]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 3;
  }
  return out;
}

bool isUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : hexValue(text[i]) < 0) return false;
  }
  return true;
}

bool isSnapNamePart(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!ascii::isAlnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// "snap.<snap>.<app>-<uuid>.scope" → "<snap>_<app>.desktop", the name snapd gives the desktop
// files it exports.
std::vector<std::string> desktopIdsFromSnapScope(std::string_view unit) {
  std::string_view rest = unit.substr(5, unit.size() - 5 - 6);  // without "snap." and ".scope"
  if (rest.size() > 37 && rest[rest.size() - 37] == '-' && isUuid(rest.substr(rest.size() - 36))) {
    rest.remove_suffix(37);
  } else {
    const std::size_t dash = rest.rfind('-');
    if (dash == std::string_view::npos) return {};
    rest = rest.substr(0, dash);
  }
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view snap = rest.substr(0, dot);
  const std::string_view app = rest.substr(dot + 1);
  // A third part is a hook ("snap.<snap>.hook.<name>"), which has no desktop file.
  if (!isSnapNamePart(snap) || !isSnapNamePart(app)) return {};
  return {std::string(snap) + "_" + std::string(app) + std::string(kDesktopSuffix)};
}

// The app-*.scope and app-*.service names of systemd's desktop integration conventions:
// "app[-<launcher>]-<ApplicationID>-<RANDOM>.scope" and
// "app[-<launcher>]-<ApplicationID>[@<RANDOM>].service", with '-' in the id escaped as \x2d.
std::vector<std::string> desktopIdsFromAppUnit(std::string_view unit) {
  std::string_view body;
  if (std::string_view(unit).ends_with(".scope")) {
    const std::string_view rest = unit.substr(4, unit.size() - 4 - 6);
    const std::size_t dash = rest.rfind('-');
    // The random part is mandatory for scopes.
    if (dash == std::string_view::npos || dash + 1 == rest.size()) return {};
    body = rest.substr(0, dash);
  } else if (std::string_view(unit).ends_with(".service")) {
    const std::string_view rest = unit.substr(4, unit.size() - 4 - 8);
    body = rest.substr(0, rest.find('@'));
  } else {
    return {};
  }
  if (body.empty()) return {};

  // A launcher that escapes the id leaves at most one raw '-': the one after the launcher. One
  // that does not may leave more, and may have left out the launcher; the whole body is then
  // the id, which is tried last.
  std::vector<std::string_view> bodies;
  if (const std::size_t dash = body.find('-'); dash != std::string_view::npos) {
    bodies.push_back(body.substr(dash + 1));
  }
  bodies.push_back(body);

  std::vector<std::string> ids;
  for (const std::string_view candidate : bodies) {
    auto id = unescapeUnitName(candidate);
    if (!id || id->empty()) continue;
    *id += kDesktopSuffix;
    if (!isPlausibleDesktopId(*id)) continue;
    bool seen = false;
    for (const auto& known : ids) seen = seen || known == *id;
    if (!seen) ids.push_back(std::move(*id));
  }
  return ids;
}

std::vector<std::string> desktopIdsFromUnit(std::string_view unit) {
  if (unit.starts_with("app-")) return desktopIdsFromAppUnit(unit);
  if (unit.starts_with("snap.") && std::string_view(unit).ends_with(".scope") && unit.size() > 11) {
    return desktopIdsFromSnapScope(unit);
  }
  return {};
}

// The cgroup path of the process: the unified hierarchy's, else the systemd named hierarchy's
// of a legacy setup.
std::optional<std::string_view> cgroupPath(std::string_view text) {
  std::optional<std::string_view> legacy;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.starts_with("0::")) return line.substr(3);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && line.substr(colon + 1).starts_with("name=systemd:")) {
      legacy = line.substr(colon + 1 + 13);
    }
  }
  return legacy;
}

}  // namespace

bool isPlausibleDesktopId(std::string_view id) {
  if (id.size() <= kDesktopSuffix.size() || id.size() > kMaxIdSize) return false;
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || byte < 0x20 || byte == 0x7f) return false;
  }
  return isValidUtf8(id);
}

std::vector<std::string> desktopIdsFromUnitName(std::string_view unit) {
  if (unit.size() > kMaxIdSize) return {};
  return desktopIdsFromUnit(unit);
}

std::vector<std::string> desktopIdsFromCgroup(std::string_view cgroupText) {
  const auto path = cgroupPath(cgroupText);
  if (!path) return {};
  // The unit is the last component naming one: a unit that delegates its cgroup may keep its
  // processes in a subgroup below it.
  std::string_view rest = *path;
  while (!rest.empty()) {
    const std::size_t slash = rest.rfind('/');
    const std::string_view component =
        slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(0, slash);
    if (std::string_view(component).ends_with(".scope") ||
        std::string_view(component).ends_with(".service")) {
      return desktopIdsFromUnit(component);
    }
  }
  return {};
}

}  // namespace tarnwick
