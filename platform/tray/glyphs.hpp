// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// The program's status glyphs ("pill", "pills", "pill.fill", "pills.fill", and
// "pill.fill.warning" while prevention is on but no lock could be taken) as pixmaps, for
// tray hosts that cannot load the themed icons installed under data/icons. They are drawn from
// the same geometry as those SVG files, so both kinds of host show the same picture.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// ARGB32 in network (big-endian) byte order — A, R, G, B per pixel, row-major, straight (not
// premultiplied) alpha — which is the StatusNotifierItem IconPixmap format.
struct Pixmap {
  int width;
  int height;
  std::vector<std::uint8_t> argb;
};

// The sizes tray hosts ask for; each host picks the nearest, so offering these avoids blurry
// rescaling in the common panels.
inline constexpr std::array<int, 5> kGlyphPixmapSizes{16, 22, 24, 32, 48};

// The glyph of that symbol name at each of kGlyphPixmapSizes, smallest first; empty for an
// unknown name.
std::vector<Pixmap> glyphPixmaps(std::string_view symbolName);

bool isGlyphName(std::string_view symbolName);

// The glyphs' pixmaps, each glyph drawn the first time it is asked for and kept: drawing one takes
// about ten milliseconds, and any program on the bus may ask for the icon as often as it likes.
class GlyphPixmaps {
 public:
  // As glyphPixmaps(); the reference stays valid as long as this object.
  const std::vector<Pixmap>& of(std::string_view symbolName);
  // How many glyphs were drawn so far.
  [[nodiscard]] int draws() const { return draws_; }

 private:
  std::map<std::string, std::vector<Pixmap>, std::less<>> drawn_;
  int draws_ = 0;
};

}  // namespace tarnwick
