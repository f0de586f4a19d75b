#include "capture/bridge/png_encoder.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace pinlo {
namespace {

struct Size {
  std::uint32_t width;
  std::uint32_t height;
  std::size_t row_padding;   // bytes after each row, as servers pad scanlines
  bool screen_like = false;  // mostly repeated rows, which take the LZ77 path
};

// Screen-like content: flat areas, hard edges and noise, and a padding byte that is not 0xFF.
std::vector<std::uint8_t> make_bgrx(const Size& size, std::mt19937& random) {
  const std::size_t stride = std::size_t{size.width} * 4 + size.row_padding;
  std::vector<std::uint8_t> pixels(stride * size.height);
  for (std::uint32_t y = 0; y < size.height; ++y) {
    for (std::uint32_t x = 0; x < size.width; ++x) {
      std::uint8_t* p = &pixels[y * stride + x * 4];
      const bool noisy = size.screen_like ? (x % 97 == 0 && y % 13 == 0) : (x / 7 + y / 5) % 3 == 0;
      p[0] = noisy ? static_cast<std::uint8_t>(random()) : static_cast<std::uint8_t>(x);
      p[1] = noisy ? static_cast<std::uint8_t>(random())
                   : static_cast<std::uint8_t>(size.screen_like ? y / 40 : y * 3);
      p[2] = noisy ? static_cast<std::uint8_t>(random()) : 0xE0;
      p[3] = static_cast<std::uint8_t>(random());
    }
  }
  return pixels;
}

TEST(PngEncoderTest, LibpngDecodesTheExactPixelsWithOpaqueAlpha) {
  std::mt19937 random(7);
  PngEncoder encoder;
  // Large first (coded in parallel segments on machines with several cores), then smaller: the
  // reused buffers must not leak old rows into a new image.
  for (const Size size : {Size{1024, 700, 8}, Size{1100, 900, 4, true}, Size{640, 480, 0, true},
                          Size{257, 31, 0}, Size{1, 1, 0}, Size{3, 2, 12}, Size{64, 64, 4}}) {
    const std::vector<std::uint8_t> bgrx = make_bgrx(size, random);
    const std::size_t stride = std::size_t{size.width} * 4 + size.row_padding;
    std::uint8_t* png = nullptr;
    std::size_t png_size = 0;
    std::string error;
    ASSERT_TRUE(encoder.encode(BgrxImage{bgrx.data(), stride, size.width, size.height}, &png,
                               &png_size, error))
        << error;

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png, png_size)) << image.message;
    EXPECT_EQ(image.width, size.width);
    EXPECT_EQ(image.height, size.height);
    EXPECT_EQ(image.format, static_cast<png_uint_32>(PNG_FORMAT_RGBA));  // 8-bit RGBA as stored
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) << image.message;
    std::free(png);

    std::vector<std::uint8_t> expected;
    for (std::uint32_t y = 0; y < size.height; ++y) {
      for (std::uint32_t x = 0; x < size.width; ++x) {
        const std::uint8_t* p = &bgrx[y * stride + x * 4];
        expected.insert(expected.end(), {p[2], p[1], p[0], 0xFF});
      }
    }
    EXPECT_EQ(rgba, expected) << size.width << "x" << size.height;
  }
}

TEST(PngEncoderTest, RefusesAnEmptyImage) {
  PngEncoder encoder;
  std::uint8_t pixel[4] = {};
  std::uint8_t* png = reinterpret_cast<std::uint8_t*>(1);
  std::size_t png_size = 1;
  std::string error;
  EXPECT_FALSE(encoder.encode(BgrxImage{pixel, 4, 0, 1}, &png, &png_size, error));
  EXPECT_EQ(png, nullptr);
  EXPECT_EQ(error, "invalid image size");
}

}  // namespace
}  // namespace pinlo
