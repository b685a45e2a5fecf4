// SPDX-License-Identifier: GPL-3.0-or-later

#include "engine/logind_inhibitors.hpp"

#include <limits>
#include <string>

namespace tarnwick {

std::optional<Inhibition> inhibitionOf(const InhibitorEntry& entry) {
  // A delay lock only postpones sleep for a moment; it keeps nothing awake. Nor, by itself, does
  // a weak lock (block-weak, logind 257 on): logind lets it stand against nobody asking as the
  // lock's own user or root, which is whom the desktop's power manager asks as, and the
  // desktops ignore it (measured: PowerDevil 6.3 neither lists nor honours one, GNOME 48's and
  // Xfce 4.20's power managers suspend on idle beside one). So the program claims a weak lock
  // keeps something awake only where the desktop's own list shows that it honours it
  // (combineDesktopTable, with weakInhibitionOf).
  const bool blocks = entry.mode == "block";
  Prevents prevents;
  for (std::string_view rest = entry.what;;) {
    const auto colon = rest.find(':');
    const std::string_view token = rest.substr(0, colon);
    prevents.displaySleep = prevents.displaySleep || token == "idle";
    prevents.systemSleep = prevents.systemSleep || token == "sleep";
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (!keepsAwake(prevents, blocks)) return std::nullopt;
  // No process has an identifier that does not fit; such an entry can only be garbage.
  if (entry.pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::nullopt;
  }
  return Inhibition{ProcessOwner{static_cast<std::int32_t>(entry.pid)}, prevents, blocks,
                    std::string(entry.who), std::string(entry.why)};
}

std::optional<Inhibition> weakInhibitionOf(const InhibitorEntry& entry) {
  if (entry.mode != kWeakMode) return std::nullopt;
  InhibitorEntry honoured = entry;
  honoured.mode = "block";
  return inhibitionOf(honoured);
}

}  // namespace tarnwick
