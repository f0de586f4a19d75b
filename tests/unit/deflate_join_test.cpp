/*
 * Checks that a finished deflate stream can be reopened so that a second one may follow it
 * directly. The first part is compressed, passed through deflate_make_continuable with spare room
 * behind it, and joined with a separately compressed tail. Inflating the result must give both
 * inputs in order, which needs the first part to end on a byte boundary with no block marked as
 * final. Input that is not a complete deflate stream must return 0.
 */
#include "capture/bridge/deflate_join.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <random>
#include <vector>

namespace pinlo {
namespace {

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& data, int level) {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
  std::vector<std::uint8_t> out(libdeflate_deflate_compress_bound(compressor, data.size()) + 5);
  const std::size_t size =
      libdeflate_deflate_compress(compressor, data.data(), data.size(), out.data(), out.size() - 5);
  libdeflate_free_compressor(compressor);
  out.resize(size);
  return out;
}

// Text-like bytes with repeats, or noise: enough variety for stored, fixed and dynamic blocks.
std::vector<std::uint8_t> sample(std::size_t size, bool noise, std::mt19937& random) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) {
    // Walks the 15-character phrase in short, drifting steps, which gives matches without being
    // one plain repeat. For i = 10 the index is 10 / 3 + 10 % 7 = 6, the space between the words.
    data[i] = noise ? static_cast<std::uint8_t>(random())
                    : static_cast<std::uint8_t>("screen capture "[(i / 3 + i % 7) % 15]);
  }
  return data;
}

TEST(DeflateJoinTest, JoinedSegmentsInflateToTheJoinedInput) {
  // A fixed seed gives the same bytes on every run, so a failing case can be repeated.
  std::mt19937 random(3);
  // Level 0 writes stored blocks, tiny inputs fixed-code blocks, the rest dynamic ones.
  struct Case {
    std::size_t size;
    bool noise;
    int level;
  };
  const Case cases[] = {{0, false, 6},      {1, false, 1},     {40, false, 6},
                        {5000, true, 0},    {70000, true, 0},  {300000, false, 1},
                        {900000, false, 2}, {900000, true, 2}, {200000, false, 12}};
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> first = sample(c.size, c.noise, random);
    const std::vector<std::uint8_t> second = sample(1000, false, random);
    std::vector<std::uint8_t> stream = compress(first, c.level);
    const std::size_t size = stream.size();
    // Five spare bytes for the rewrite to grow into. The call gets the stream's length and the
    // buffer's capacity separately, and returns the new length.
    stream.resize(size + 5);
    const std::size_t joined = deflate_make_continuable(stream.data(), size, stream.size());
    ASSERT_NE(joined, 0U) << c.size << " at level " << c.level;
    stream.resize(joined);
    const std::vector<std::uint8_t> tail = compress(second, 6);
    stream.insert(stream.end(), tail.begin(), tail.end());

    std::vector<std::uint8_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    std::vector<std::uint8_t> inflated(expected.size());
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    std::size_t produced = 0;
    const libdeflate_result result = libdeflate_deflate_decompress(
        decompressor, stream.data(), stream.size(), inflated.data(), inflated.size(), &produced);
    libdeflate_free_decompressor(decompressor);
    ASSERT_EQ(result, LIBDEFLATE_SUCCESS) << c.size << " at level " << c.level;
    // When a pointer for the produced size is passed, libdeflate also reports success for output
    // shorter than the buffer, so the length needs its own check.
    EXPECT_EQ(produced, expected.size());
    EXPECT_EQ(inflated, expected) << c.size << " at level " << c.level;
  }
}

TEST(DeflateJoinTest, RefusesWhatIsNotDeflate) {
  std::vector<std::uint8_t> junk = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0};  // reserved block type
  EXPECT_EQ(deflate_make_continuable(junk.data(), 4, junk.size()), 0U);
  std::vector<std::uint8_t> truncated = compress(std::vector<std::uint8_t>(5000, 7), 6);
  // Keeps half of the stream plus five bytes, and the call below counts those five as spare room.
  // A 40-byte stream would become 25 bytes, of which 20 are passed as data, so it ends before its
  // final block does.
  truncated.resize(truncated.size() / 2 + 5);
  EXPECT_EQ(deflate_make_continuable(truncated.data(), truncated.size() - 5, truncated.size()), 0U);
}

}  // namespace
}  // namespace pinlo
