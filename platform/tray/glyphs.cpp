// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/tray/glyphs.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>

namespace tarnwick {
namespace {

// A capsule (a stadium: a segment widened by a radius) in a unit square, y pointing down. The
// angle uses SVG's sense (clockwise in screen space), so the SVG files can say rotate(angle)
// with the same number.
struct Capsule {
  double cx;
  double cy;
  double halfLength;  // half the straight segment, without the rounded ends
  double radius;
  double angleDegrees;
};

// The shared geometry; data/icons/hicolor/scalable/apps/*.svg draw these numbers times 100.
// Tilted 45° so the pill reads as a pill rather than a dash, and as long as fits the square
// with its halo and a margin of more than one pixel at 48 px.
constexpr std::array kOnePill{Capsule{0.50, 0.50, 0.32, 0.20, -45.0}};
// Two smaller capsules side by side, with a clear gap even at 16 px so they count as two.
constexpr std::array kTwoPills{Capsule{0.34, 0.34, 0.16, 0.16, -45.0},
                               Capsule{0.66, 0.66, 0.16, 0.16, -45.0}};

// The warning badge of "pill.fill.warning": a red disc at the free corner, with a light "!"
// (a short bar and a dot) on it. A disc is a capsule without a straight segment.
constexpr std::array kBadgeDisc{Capsule{0.73, 0.73, 0.0, 0.19, 0.0}};
constexpr std::array kBadgeMark{Capsule{0.73, 0.685, 0.05, 0.035, 90.0},
                                Capsule{0.73, 0.835, 0.0, 0.04, 0.0}};

constexpr double kStroke = 0.08;  // dark outline and divider, about 1.3 px at 16 px
constexpr double kHalo = 0.04;    // light rim outside the outline, for dark panels

struct Colour {
  double r;
  double g;
  double b;
  double a;
};

constexpr Colour rgb(std::uint32_t hex, double alpha = 1.0) {
  return {((hex >> 16) & 0xFF) / 255.0, ((hex >> 8) & 0xFF) / 255.0, (hex & 0xFF) / 255.0, alpha};
}

// Dark ink for the shape on light panels, light paper around and inside it for dark panels;
// the amber half makes "filled" obvious on light panels, where white alone would not show.
constexpr Colour kInk = rgb(0x1F1F1F);
constexpr Colour kPaper = rgb(0xF7F7F7);
// An outline's inside is faintly light, so on a dark panel the dark outline and divider still
// stand out against it, while the glyph still reads as hollow next to a filled one.
constexpr Colour kGhost = rgb(0xF7F7F7, 0.3);
constexpr Colour kAmber = rgb(0xF5A524);
constexpr Colour kRed = rgb(0xD92D20);

// Where a layer paints, in terms of a point's signed distance d to the capsule's edge (negative
// inside) and its coordinate u along the capsule's axis from the centre.
enum class Region {
  kBand,  // inner <= d <= outer
  kHalf,  // d <= outer, on the u >= 0 side: one half of a two-coloured pill
  kBar,   // d <= outer, |u| <= kStroke / 2: the divider across the middle
};

struct Layer {
  Region region;
  double inner;
  double outer;
  Colour colour;
};

constexpr double kInfinity = 1e9;

// Painted back to front, each as in the SVG files' order of elements.
constexpr std::array kOutlineLayers{
    Layer{Region::kBand, -kStroke / 2, kHalo, kPaper},
    Layer{Region::kBand, -kInfinity, -kStroke / 2, kGhost},
    Layer{Region::kBand, -kStroke, 0.0, kInk},
    Layer{Region::kBar, -kInfinity, 0.0, kInk},
};
constexpr std::array kFilledLayers{
    Layer{Region::kBand, -kStroke / 2, kHalo, kPaper},
    Layer{Region::kBand, -kInfinity, -kStroke / 2, kPaper},
    Layer{Region::kHalf, -kInfinity, -kStroke / 2, kAmber},
    Layer{Region::kBand, -kStroke, 0.0, kInk},
    Layer{Region::kBar, -kInfinity, 0.0, kInk},
};

constexpr std::array kBadgeDiscLayers{
    Layer{Region::kBand, -kInfinity, kHalo, kPaper},
    Layer{Region::kBand, -kInfinity, 0.0, kRed},
};
constexpr std::array kBadgeMarkLayers{
    Layer{Region::kBand, -kInfinity, 0.0, kPaper},
};

// Capsules painted with the same layers; a glyph paints its parts in order.
struct Part {
  std::span<const Capsule> capsules;
  std::span<const Layer> layers;
};

constexpr std::array kPillParts{Part{kOnePill, kOutlineLayers}};
constexpr std::array kPillsParts{Part{kTwoPills, kOutlineLayers}};
constexpr std::array kPillFillParts{Part{kOnePill, kFilledLayers}};
constexpr std::array kPillsFillParts{Part{kTwoPills, kFilledLayers}};
constexpr std::array kPillFillWarningParts{Part{kOnePill, kFilledLayers},
                                           Part{kBadgeDisc, kBadgeDiscLayers},
                                           Part{kBadgeMark, kBadgeMarkLayers}};

struct Glyph {
  std::string_view name;
  std::span<const Part> parts;
};

constexpr std::array kGlyphs{
    Glyph{"pill", kPillParts},
    Glyph{"pills", kPillsParts},
    Glyph{"pill.fill", kPillFillParts},
    Glyph{"pills.fill", kPillsFillParts},
    Glyph{"pill.fill.warning", kPillFillWarningParts},
};

const Glyph* findGlyph(std::string_view name) {
  const auto it = std::ranges::find(kGlyphs, name, &Glyph::name);
  return it == kGlyphs.end() ? nullptr : &*it;
}

bool covers(const Layer& layer, double d, double u) {
  switch (layer.region) {
    case Region::kBand:
      return d >= layer.inner && d <= layer.outer;
    case Region::kHalf:
      return d <= layer.outer && u >= 0.0;
    case Region::kBar:
      return d <= layer.outer && std::abs(u) <= kStroke / 2;
  }
  return false;
}

// Premultiplied while compositing and averaging, so edges blend without dark fringes; the
// result is turned back into straight alpha at the end.
struct Premultiplied {
  double r = 0;
  double g = 0;
  double b = 0;
  double a = 0;

  void over(const Colour& c) {
    r = c.r * c.a + r * (1 - c.a);
    g = c.g * c.a + g * (1 - c.a);
    b = c.b * c.a + b * (1 - c.a);
    a = c.a + a * (1 - c.a);
  }
};

// A capsule with its rotation worked out once, not once per sample.
struct PlacedCapsule {
  Capsule capsule;
  double cos;
  double sin;

  explicit PlacedCapsule(const Capsule& c)
      : capsule(c),
        cos(std::cos(c.angleDegrees * std::numbers::pi / 180.0)),
        sin(std::sin(c.angleDegrees * std::numbers::pi / 180.0)) {}
};

// A part with its capsules placed.
struct PlacedPart {
  std::vector<PlacedCapsule> capsules;
  std::span<const Layer> layers;
};

// The glyph's colour at one point of the unit square.
void sample(const std::vector<PlacedCapsule>& capsules, std::span<const Layer> layers, double x,
            double y, Premultiplied& colour) {
  for (const PlacedCapsule& placed : capsules) {
    const Capsule& capsule = placed.capsule;
    const double dx = x - capsule.cx;
    const double dy = y - capsule.cy;
    const double u = dx * placed.cos + dy * placed.sin;
    const double v = -dx * placed.sin + dy * placed.cos;
    const double along = u - std::clamp(u, -capsule.halfLength, capsule.halfLength);
    const double d = std::sqrt(along * along + v * v) - capsule.radius;
    for (const Layer& layer : layers) {
      if (covers(layer, d, u)) colour.over(layer.colour);
    }
  }
}

std::uint8_t toByte(double value) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
}

// Coverage by supersampling: 8×8 samples give 64 levels of edge smoothing, close to what an SVG
// renderer does with the same shapes, and cost little at tray sizes.
Pixmap render(const Glyph& glyph, int size) {
  constexpr int kSamples = 8;
  Pixmap pixmap{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
  std::vector<PlacedPart> parts;
  for (const Part& part : glyph.parts) {
    parts.push_back(
        {std::vector<PlacedCapsule>(part.capsules.begin(), part.capsules.end()), part.layers});
  }
  auto* out = pixmap.argb.data();
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      Premultiplied sum;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = (px + (sx + 0.5) / kSamples) / size;
          const double y = (py + (sy + 0.5) / kSamples) / size;
          Premultiplied s;
          for (const PlacedPart& part : parts) sample(part.capsules, part.layers, x, y, s);
          sum.r += s.r;
          sum.g += s.g;
          sum.b += s.b;
          sum.a += s.a;
        }
      }
      const double alpha = sum.a / (kSamples * kSamples);
      const double unpremultiply = sum.a > 0 ? 1.0 / sum.a : 0.0;
      *out++ = toByte(alpha);
      *out++ = toByte(sum.r * unpremultiply);
      *out++ = toByte(sum.g * unpremultiply);
      *out++ = toByte(sum.b * unpremultiply);
    }
  }
  return pixmap;
}

}  // namespace

std::vector<Pixmap> glyphPixmaps(std::string_view symbolName) {
  const Glyph* glyph = findGlyph(symbolName);
  if (glyph == nullptr) return {};
  std::vector<Pixmap> pixmaps;
  pixmaps.reserve(kGlyphPixmapSizes.size());
  for (const int size : kGlyphPixmapSizes) pixmaps.push_back(render(*glyph, size));
  return pixmaps;
}

bool isGlyphName(std::string_view symbolName) { return findGlyph(symbolName) != nullptr; }

const std::vector<Pixmap>& GlyphPixmaps::of(std::string_view symbolName) {
  static const std::vector<Pixmap> kNone;
  if (const auto found = drawn_.find(symbolName); found != drawn_.end()) return found->second;
  // Unknown names are not kept: there is no end to them.
  if (!isGlyphName(symbolName)) return kNone;
  ++draws_;
  return drawn_.emplace(std::string(symbolName), glyphPixmaps(symbolName)).first->second;
}

}  // namespace tarnwick
