/*
 * Follows a tray image from PNG bytes to what a panel shows: decoding to RGBA, outlining the glyph
 * for dark and light backgrounds, and turning its coverage into SVG paths. Small images built in
 * memory pin down exact pixels, while the shipped icon is checked by pixel counts and thresholds.
 * Pixels are four bytes each, row by row, with alpha last, and the loops and helpers here index on
 * that layout.
 */
#include "shell/tray_icon.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace pinlo {
namespace {

// Tiny images of each colour type, written by hand so each rule shows on one or two pixels.
TEST(TrayIcon, DecodesEveryColourTypeToRgba) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> png;
    std::vector<std::uint8_t> rgba;
  };
  // Expected pixels always have four 8-bit channels. Sources without alpha come out with alpha
  // 255, grey is repeated in the three colour channels, and 16-bit samples shrink to one byte
  // each.
  const Case cases[] = {
      {"grey",
       {137, 80,  78, 71,  13,  10, 26, 10,  0,   0,  0,  13,  73,  72,  68, 82, 0,
        0,   0,   2,  0,   0,   0,  1,  8,   0,   0,  0,  0,   209, 73,  32, 86, 0,
        0,   0,   11, 73,  68,  65, 84, 120, 156, 99, 16, 248, 0,   0,   1,  19, 1,
        1,   117, 91, 102, 252, 0,  0,  0,   0,   73, 69, 78,  68,  174, 66, 96, 130},
       {0x10, 0x10, 0x10, 255, 0xF0, 0xF0, 0xF0, 255}},
      {"grey with alpha",
       {137, 80, 78,  71, 13,  10, 26, 10,  0,   0,  0,  13,  73,  72,  68, 82,  0,
        0,   0,  1,   0,  0,   0,  1,  8,   4,   0,  0,  0,   181, 28,  12, 2,   0,
        0,   0,  11,  73, 68,  65, 84, 120, 156, 99, 80, 104, 0,   0,   0,  195, 0,
        161, 73, 246, 18, 209, 0,  0,  0,   0,   73, 69, 78,  68,  174, 66, 96,  130},
       {0x20, 0x20, 0x20, 0x80}},
      {"palette",
       {137, 80,  78, 71, 13, 10,  26,  10, 0,   0,   0,   13,  73,  72,  68,  82, 0,   0,
        0,   2,   0,  0,  0,  1,   8,   3,  0,   0,   0,   195, 252, 143, 184, 0,  0,   0,
        6,   80,  76, 84, 69, 1,   2,   3,  200, 100, 50,  80,  180, 174, 63,  0,  0,   0,
        11,  73,  68, 65, 84, 120, 156, 99, 96,  100, 0,   0,   0,   5,   0,   2,  209, 102,
        51,  120, 0,  0,  0,  0,   73,  69, 78,  68,  174, 66,  96,  130},
       {200, 100, 50, 255, 1, 2, 3, 255}},
      {"rgb 16-bit",
       {137, 80,  78,  71, 13,  10,  26,  10, 0,  0,  0,  13,  73,  72,  68,  82, 0,  0,
        0,   1,   0,   0,  0,   1,   16,  2,  0,  0,  0,  192, 231, 143, 157, 0,  0,  0,
        15,  73,  68,  65, 84,  120, 156, 99, 16, 50, 89, 125, 246, 63,  3,   0,  8,  136,
        2,   190, 102, 3,  101, 151, 0,   0,  0,  0,  73, 69,  78,  68,  174, 66, 96, 130},
       {0x12, 0xAB, 0xFF, 255}},
      {"rgba",
       {137, 80,  78, 71,  13, 10,  26,  10, 0,   0,   0,  13,  73,  72,  68,  82, 0, 0,
        0,   1,   0,  0,   0,  1,   8,   6,  0,   0,   0,  31,  21,  196, 137, 0,  0, 0,
        13,  73,  68, 65,  84, 120, 156, 99, 224, 228, 96, 103, 3,   0,   0,   85, 0, 31,
        173, 202, 66, 241, 0,  0,   0,   0,  73,  69,  78, 68,  174, 66,  96,  130},
       {9, 8, 7, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<RgbaImage> image = decode_tray_icon(c.png);
    // A failed decode has no image to look at, so this ends the whole test, and the trace names
    // the case that stopped it.
    ASSERT_TRUE(image.ok()) << image.error();
    // Ties the reported dimensions to the buffer: a two-pixel image must account for 8 bytes.
    EXPECT_EQ(image.value().width * image.value().height * 4, c.rgba.size());
    EXPECT_EQ(image.value().pixels, c.rgba);
  }
}

TEST(TrayIcon, ReadAndDecodeFailuresHaveTheirOwnTexts) {
  // The signature and header are intact here and the image data is what fails, which gives the
  // "decode" text. Input that fails earlier gives the "read" text.
  const std::vector<std::uint8_t> corrupt_data{
      137, 80,  78,  71,  13,  10, 26,  10,  0,   0,  0,  13, 73, 72, 68, 82, 0,   0,  0,  2,  0,
      0,   0,   1,   8,   0,   0,  0,   0,   209, 73, 32, 86, 0,  0,  0,  5,  73,  68, 65, 84, 120,
      156, 255, 255, 255, 114, 6,  138, 201, 0,   0,  0,  0,  73, 69, 78, 68, 174, 66, 96, 130};
  EXPECT_EQ(decode_tray_icon(corrupt_data).error(), "Failed to decode tray template PNG");
  // Twenty bytes end inside the header chunk: 8 of signature, 8 of chunk length and type, then 4
  // of the 13 header bytes.
  const std::vector<std::uint8_t> truncated(corrupt_data.begin(), corrupt_data.begin() + 20);
  EXPECT_EQ(decode_tray_icon(truncated).error(), "Failed to read tray template PNG");
  EXPECT_EQ(decode_tray_icon(std::vector<std::uint8_t>{'G', 'I', 'F'}).error(),
            "Failed to read tray template PNG");
}

TEST(TrayIcon, ShippedIconIsBlackArtworkOnTransparency) {
  // The path starts from PINLO_SOURCE_DIR, which the build must define, so the test does not
  // depend on the working directory. A file that cannot be opened leaves bytes empty.
  std::ifstream file(std::filesystem::path(PINLO_SOURCE_DIR) / "icons/tray-template.png",
                     std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
  const Result<RgbaImage> icon = decode_tray_icon(bytes);
  ASSERT_TRUE(icon.ok()) << icon.error();
  EXPECT_EQ(icon.value().width, 128U);
  EXPECT_EQ(icon.value().height, 128U);
  std::size_t opaque = 0;
  for (std::size_t i = 0; i < icon.value().pixels.size(); i += 4) {
    const auto* p = &icon.value().pixels[i];
    // The colour of a fully transparent pixel is never seen, so it is not checked. For the others,
    // the OR is 0 only when red, green and blue are all 0.
    if (p[3] != 0) {
      EXPECT_EQ(p[0] | p[1] | p[2], 0) << "pixel " << i / 4;
    }
    if (p[3] == 255) ++opaque;
  }
  // Loose bounds that let the artwork change a little: more than 1000 opaque pixels rules out a
  // nearly blank icon, and fewer than 8192, half of the 128 by 128 area, rules out a filled
  // square.
  EXPECT_GT(opaque, 1000U);
  EXPECT_LT(opaque, 128U * 128U / 2);
}

// Widening width first makes the whole product a std::size_t calculation instead of an unsigned
// one.
RgbaImage transparent_image(unsigned width, unsigned height) {
  return RgbaImage{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0)};
}

// Leaves the colour channels alone. There is no bounds check, so x and y must lie inside the
// image. In a 7-wide image, (4, 3) is pixel 3 * 7 + 4 = 25, whose alpha is byte 103.
void set_alpha(RgbaImage& image, unsigned x, unsigned y, std::uint8_t alpha) {
  image.pixels[(std::size_t{y} * image.width + x) * 4 + 3] = alpha;
}

// The pointer refers to the image's own buffer, so the image must outlive it and its pixels must
// not be resized meanwhile.
const std::uint8_t* pixel(const RgbaImage& image, unsigned x, unsigned y) {
  return &image.pixels[(std::size_t{y} * image.width + x) * 4];
}

// One opaque pixel with an anti-aliased neighbour, outlined one pixel wide.
TEST(TrayIcon, OutlinedGlyphIsLightInsideAThinDarkRim) {
  RgbaImage glyph = transparent_image(7, 7);
  set_alpha(glyph, 3, 3, 255);
  set_alpha(glyph, 4, 3, 128);
  const RgbaImage outlined = outlined_light_glyph(glyph, 1);
  struct Case {
    const char* name;
    unsigned x, y;
    int min_grey, max_grey;
    std::uint8_t alpha;
  };
  // With width 1, the rim takes its alpha from the template pixel next to it: 255 above the opaque
  // pixel at (3, 3), but 128 at (5, 3), whose neighbour is the half-covered one. At (4, 3) the
  // half glyph lies over an opaque rim, so alpha is 255 and the grey falls between the two tones,
  // at least 40 from either. (3, 5) is two pixels away and stays clear.
  const Case cases[] = {
      {"glyph", 3, 3, kGlyphLight, kGlyphLight, 255},
      {"edge: half glyph over the rim", 4, 3, kGlyphOutline + 40, kGlyphLight - 40, 255},
      {"rim above", 3, 2, kGlyphOutline, kGlyphOutline, 255},
      {"rim beside the edge", 5, 3, kGlyphOutline, kGlyphOutline, 128},
      {"beyond the rim", 3, 5, 0, 255, 0},
      {"corner", 0, 0, 0, 255, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint8_t* p = pixel(outlined, c.x, c.y);
    EXPECT_EQ(p[3], c.alpha);
    // Colour means nothing at alpha 0, so the grey ranges in those rows are not used.
    if (c.alpha == 0) continue;
    EXPECT_EQ(p[0], p[1]);
    EXPECT_EQ(p[1], p[2]);
    EXPECT_GE(p[0], c.min_grey);
    EXPECT_LE(p[0], c.max_grey);
  }
  // Coverage never drops below the template's.
  for (unsigned y = 0; y < 7; ++y) {
    for (unsigned x = 0; x < 7; ++x) EXPECT_GE(pixel(outlined, x, y)[3], pixel(glyph, x, y)[3]);
  }
}

// The shipped template, outlined as panels get it, stands out on a black and on a white panel.
TEST(TrayIcon, ShippedIconReadsOnDarkAndLightPanels) {
  std::ifstream file(std::filesystem::path(PINLO_SOURCE_DIR) / "icons/tray-template.png",
                     std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
  const Result<RgbaImage> icon = decode_tray_icon(bytes);
  ASSERT_TRUE(icon.ok()) << icon.error();
  const RgbaImage outlined = outlined_light_glyph(icon.value(), panel_outline_width(icon.value()));
  // The loop below uses one index for both buffers, so a size mismatch has to stop the test here.
  ASSERT_EQ(outlined.pixels.size(), icon.value().pixels.size());
  std::size_t glyph = 0, bright_on_black = 0, dark_on_white = 0;
  for (std::size_t i = 0; i < outlined.pixels.size(); i += 4) {
    // Red alone stands for the grey level, since outlined pixels have equal colour channels.
    const unsigned grey = outlined.pixels[i];
    const unsigned alpha = outlined.pixels[i + 3];
    if (icon.value().pixels[i + 3] == 255) {
      ++glyph;
      EXPECT_EQ(grey, kGlyphLight) << "pixel " << i / 4;
    }
    // Both lines blend the pixel over a panel: black adds nothing, white adds 255 * (255 - alpha).
    // A clear pixel gives 0 on black and 255 on white, so it counts in neither total.
    if ((grey * alpha) / 255 > 160) ++bright_on_black;
    if ((grey * alpha + 255 * (255 - alpha)) / 255 < 96) ++dark_on_white;
  }
  EXPECT_GE(bright_on_black, glyph);
  // A rim all around the pin and its hole: several pixels wide over a long perimeter.
  EXPECT_GT(dark_on_white, glyph / 4);
}

TEST(TrayIcon, SymbolicSvgFillsEachRunOfCoverageOnce) {
  // The top row is 255, 255, 0 and the bottom row 0, 128, 128. That makes one two-pixel run per
  // row, at different columns and coverages.
  RgbaImage glyph = transparent_image(3, 2);
  set_alpha(glyph, 0, 0, 255);
  set_alpha(glyph, 1, 0, 255);
  set_alpha(glyph, 1, 1, 128);
  set_alpha(glyph, 2, 1, 128);
  const std::string svg = symbolic_svg(glyph);
  EXPECT_NE(svg.find("viewBox=\"0 0 3 2\""), std::string::npos) << svg;
  EXPECT_NE(svg.find("<path fill=\"#bebebe\" d=\"M0 0h2v1h-2z\"/>"), std::string::npos) << svg;
  // Coverage 128 becomes 128 / 255, written as 0.502. The path starts at column 1, row 1, goes 2
  // right, 1 down and 2 back, then closes.
  EXPECT_NE(svg.find("<path fill=\"#bebebe\" fill-opacity=\"0.502\" d=\"M1 1h2v1h-2z\"/>"),
            std::string::npos)
      << svg;
  EXPECT_EQ(svg.find("<path", svg.find("M1 1")), std::string::npos) << "one path per coverage";
}

}  // namespace
}  // namespace pinlo
