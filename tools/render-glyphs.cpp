// SPDX-License-Identifier: GPL-3.0-or-later

// Writes every glyph pixmap as a PAM image (RGB_ALPHA, straight alpha, like IconPixmap), named
// <name>-<size>.pam, for looking at the procedural glyphs next to the SVG icons, e.g.:
//   g++ -std=c++20 -I. tools/render-glyphs.cpp platform/tray/glyphs.cpp -o /tmp/render-glyphs
//   /tmp/render-glyphs /tmp/glyphs && convert /tmp/glyphs/pill-48.pam /tmp/pill-48.png

#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "platform/tray/glyphs.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " OUTPUT-DIRECTORY\n";
    return 2;
  }
  const std::string directory = argv[1];
  for (const std::string_view name :
       {"pill", "pills", "pill.fill", "pills.fill", "pill.fill.warning"}) {
    for (const tarnwick::Pixmap& pixmap : tarnwick::glyphPixmaps(name)) {
      const std::string path =
          directory + "/" + std::string(name) + "-" + std::to_string(pixmap.width) + ".pam";
      std::ofstream out(path, std::ios::binary);
      out << "P7\nWIDTH " << pixmap.width << "\nHEIGHT " << pixmap.height
          << "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
      // IconPixmap is A,R,G,B; PAM wants R,G,B,A.
      for (std::size_t i = 0; i < pixmap.argb.size(); i += 4) {
        const char rgba[4] = {
            static_cast<char>(pixmap.argb[i + 1]), static_cast<char>(pixmap.argb[i + 2]),
            static_cast<char>(pixmap.argb[i + 3]), static_cast<char>(pixmap.argb[i])};
        out.write(rgba, 4);
      }
      if (!out) {
        std::cerr << "cannot write " << path << "\n";
        return 1;
      }
    }
  }
  return 0;
}
