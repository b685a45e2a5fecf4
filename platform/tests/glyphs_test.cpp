// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/tray/glyphs.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string_view>

using namespace std::string_view_literals;

namespace tarnwick {
namespace {

constexpr std::array<std::string_view, 5> kNames{"pill", "pills", "pill.fill", "pills.fill",
                                                 "pill.fill.warning"};

const std::uint8_t* pixelAt(const Pixmap& pixmap, int x, int y) {
  return &pixmap.argb[(static_cast<std::size_t>(y) * pixmap.width + x) * 4];
}

std::uint8_t alphaAt(const Pixmap& pixmap, int x, int y) { return pixelAt(pixmap, x, y)[0]; }

// Summed alpha: how much of the square the glyph covers.
long coverage(const Pixmap& pixmap) {
  long sum = 0;
  for (int y = 0; y < pixmap.height; ++y) {
    for (int x = 0; x < pixmap.width; ++x) sum += alphaAt(pixmap, x, y);
  }
  return sum;
}

TEST(Glyphs, ComeInEverySizeHostsAskFor) {
  for (const std::string_view name : kNames) {
    EXPECT_TRUE(isGlyphName(name)) << name;
    const std::vector<Pixmap> pixmaps = glyphPixmaps(name);
    ASSERT_EQ(pixmaps.size(), 5u) << name;
    for (std::size_t i = 0; i < pixmaps.size(); ++i) {
      EXPECT_EQ(pixmaps[i].width, kGlyphPixmapSizes[i]) << name;
      EXPECT_EQ(pixmaps[i].height, kGlyphPixmapSizes[i]) << name;
      EXPECT_EQ(pixmaps[i].argb.size(), 4u * kGlyphPixmapSizes[i] * kGlyphPixmapSizes[i]) << name;
    }
  }
  EXPECT_EQ(kGlyphPixmapSizes, (std::array{16, 22, 24, 32, 48}));
}

// The warning glyph is the filled pill with a red badge at the free corner, a light mark on it.
TEST(Glyphs, MarkTheWarningWithARedBadge) {
  const Pixmap warning = glyphPixmaps("pill.fill.warning").back();
  const Pixmap plain = glyphPixmaps("pill.fill").back();
  const auto isRed = [](const std::uint8_t* p) { return p[0] == 255 && p[1] > 180 && p[2] < 80; };
  // 48 px: the badge's disc left of its mark, and the mark's bar.
  EXPECT_TRUE(isRed(pixelAt(warning, 30, 38)));
  EXPECT_FALSE(isRed(pixelAt(plain, 30, 38)));
  EXPECT_FALSE(isRed(pixelAt(warning, 36, 33)));
  // Elsewhere the same as the filled pill.
  EXPECT_EQ(std::vector(pixelAt(warning, 16, 24), pixelAt(warning, 16, 24) + 4),
            std::vector(pixelAt(plain, 16, 24), pixelAt(plain, 16, 24) + 4));
}

TEST(Glyphs, AreEmptyForAnUnknownName) {
  for (const std::string_view name :
       {""sv, "Pill"sv, "pill.slash"sv, "pills.fill "sv, "pill\0"sv}) {
    EXPECT_FALSE(isGlyphName(name)) << name;
    EXPECT_TRUE(glyphPixmaps(name).empty()) << name;
  }
}

TEST(Glyphs, PutAlphaFirstThenRedGreenBlue) {
  // On the axis, a quarter of the way towards the upper-right end, pill.fill is solid amber:
  // opaque, and red above green above blue, which only holds in A,R,G,B order.
  const Pixmap pixmap = glyphPixmaps("pill.fill").back();
  ASSERT_EQ(pixmap.width, 48);
  const std::uint8_t* pixel = pixelAt(pixmap, 29, 18);
  EXPECT_EQ(pixel[0], 0xFF);
  EXPECT_GT(pixel[1], pixel[2]);
  EXPECT_GT(pixel[2], pixel[3]);
  // And the divider across the middle is opaque dark ink.
  const std::uint8_t* middle = pixelAt(pixmap, 24, 24);
  EXPECT_EQ(middle[0], 0xFF);
  EXPECT_LT(middle[1], 0x40);
}

TEST(Glyphs, UseStraightAlpha) {
  // The faint outermost pixels show little but the light halo: with straight alpha they keep
  // its full lightness, where premultiplied ones would fade towards black.
  const Pixmap pixmap = glyphPixmaps("pills").back();
  int faint = 0;
  for (int y = 0; y < pixmap.height; ++y) {
    for (int x = 0; x < pixmap.width; ++x) {
      const std::uint8_t* pixel = pixelAt(pixmap, x, y);
      if (pixel[0] == 0 || pixel[0] >= 0x60) continue;
      ++faint;
      EXPECT_GE(pixel[1], 0xC0) << x << "," << y;
    }
  }
  EXPECT_GT(faint, 20);
}

TEST(Glyphs, AreDrawnOnceEachHoweverOftenTheyAreAskedFor) {
  GlyphPixmaps pixmaps;
  for (int round = 0; round < 3; ++round) {
    for (const std::string_view name : kNames) {
      const std::vector<Pixmap>& drawn = pixmaps.of(name);
      ASSERT_EQ(drawn.size(), kGlyphPixmapSizes.size()) << name;
      EXPECT_EQ(drawn.back().argb, glyphPixmaps(name).back().argb) << name;
    }
    EXPECT_TRUE(pixmaps.of("no.such.glyph").empty());
  }
  EXPECT_EQ(pixmaps.draws(), static_cast<int>(kNames.size()));
}

TEST(Glyphs, DifferFromEachOtherAtEverySize) {
  std::map<std::string_view, std::vector<Pixmap>> glyphs;
  for (const std::string_view name : kNames) glyphs[name] = glyphPixmaps(name);
  for (std::size_t size = 0; size < kGlyphPixmapSizes.size(); ++size) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      for (std::size_t j = i + 1; j < kNames.size(); ++j) {
        EXPECT_NE(glyphs[kNames[i]][size].argb, glyphs[kNames[j]][size].argb)
            << kNames[i] << " " << kNames[j] << " " << kGlyphPixmapSizes[size];
      }
    }
  }
}

TEST(Glyphs, CoverMoreWhenFilledAndMoreWhenPlural) {
  const std::vector<Pixmap> pills1 = glyphPixmaps("pill");
  const std::vector<Pixmap> pills2 = glyphPixmaps("pills");
  const std::vector<Pixmap> pills1Fill = glyphPixmaps("pill.fill");
  const std::vector<Pixmap> pills2Fill = glyphPixmaps("pills.fill");
  for (std::size_t size = 0; size < kGlyphPixmapSizes.size(); ++size) {
    const long pill = coverage(pills1[size]);
    const long pills = coverage(pills2[size]);
    const long pillFill = coverage(pills1Fill[size]);
    const long pillsFill = coverage(pills2Fill[size]);
    const int px = kGlyphPixmapSizes[size];
    EXPECT_GT(pillFill, pill) << px;
    EXPECT_GT(pillsFill, pills) << px;
    EXPECT_GT(pills, pill) << px;
    EXPECT_GT(pillsFill, pillFill) << px;
    // Neither a speck nor a block: the glyph fills a good part of the square, not all of it.
    EXPECT_GT(pill, 255L * px * px / 5) << px;
    EXPECT_LT(pillsFill, 255L * px * px * 3 / 4) << px;
  }
}

TEST(Glyphs, StayInsideTheSquareWithTransparentCorners) {
  for (const std::string_view name : kNames) {
    const std::vector<Pixmap> pixmaps = glyphPixmaps(name);
    for (const Pixmap& pixmap : pixmaps) {
      const int last = pixmap.width - 1;
      EXPECT_EQ(alphaAt(pixmap, 0, 0), 0) << name << " " << pixmap.width;
      EXPECT_EQ(alphaAt(pixmap, last, 0), 0) << name << " " << pixmap.width;
      EXPECT_EQ(alphaAt(pixmap, 0, last), 0) << name << " " << pixmap.width;
      EXPECT_EQ(alphaAt(pixmap, last, last), 0) << name << " " << pixmap.width;
    }
    // At 48 px the margin is wider than a pixel, so no edge pixel is touched: nothing is cut off.
    const Pixmap& large = pixmaps.back();
    for (int i = 0; i < large.width; ++i) {
      EXPECT_EQ(alphaAt(large, i, 0), 0) << name;
      EXPECT_EQ(alphaAt(large, i, large.height - 1), 0) << name;
      EXPECT_EQ(alphaAt(large, 0, i), 0) << name;
      EXPECT_EQ(alphaAt(large, large.width - 1, i), 0) << name;
    }
  }
}

}  // namespace
}  // namespace tarnwick
