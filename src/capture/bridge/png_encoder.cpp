#include "capture/bridge/png_encoder.h"

#include <libdeflate.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "capture/bridge/deflate_join.h"
#include "capture/bridge/deflate_runs.h"

namespace pinlo {
namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::size_t kIhdrChunk = 8 + 13 + 4;
constexpr std::size_t kIdatHead = 8;
constexpr std::size_t kChunkTail = 4;  // CRC
constexpr std::size_t kIendChunk = 12;
constexpr std::uint8_t kFilterNone = 0;
constexpr std::uint8_t kFilterUp = 2;
// Segments coded in parallel: at most this many, each big enough to be worth a thread.
constexpr std::size_t kMaxThreads = 8;
constexpr std::size_t kMinPartBytes = std::size_t{1} << 20;

void put_u32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
}

// `chunk` points at the chunk's length field; the CRC covers type and data.
void finish_chunk(std::uint8_t* chunk, std::uint32_t data_length) {
  put_u32(chunk, data_length);
  const std::uint32_t crc = libdeflate_crc32(0, chunk + 4, data_length + 4);
  put_u32(chunk + 8 + data_length, crc);
}

std::uint32_t load_u32(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// One little-endian BGRX word to the RGBA byte order, alpha forced to 255.
std::uint32_t to_rgba(std::uint32_t bgrx) {
  return (bgrx & 0x0000FF00U) | ((bgrx >> 16) & 0x000000FFU) | ((bgrx & 0x000000FFU) << 16) |
         0xFF000000U;
}

// Row 0 unfiltered, every further row with the Up filter: on screen content (flat areas and
// text) and on photographs it gives nearly the ratio of adaptive filtering at a fraction of the
// cost, and it vectorises into plain byte subtraction. Writes rows [first, end) at `out`.
void filter_rows(const BgrxImage& image, std::uint32_t first, std::uint32_t end,
                 std::uint8_t* __restrict out) {
  const std::size_t row_bytes = std::size_t{image.width} * 4;
  for (std::uint32_t y = first; y < end; ++y) {
    const std::uint8_t* __restrict row = image.pixels + y * image.stride;
    std::uint8_t* __restrict dst = out + (y - first) * (row_bytes + 1);
    if (y == 0) {
      *dst++ = kFilterNone;
      for (std::uint32_t x = 0; x < image.width; ++x) {
        const std::uint32_t rgba = to_rgba(load_u32(row + x * 4));
        std::memcpy(dst + x * 4, &rgba, 4);
      }
      continue;
    }
    const std::uint8_t* __restrict above = row - image.stride;
    *dst++ = kFilterUp;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint32_t cur = to_rgba(load_u32(row + x * 4));
      const std::uint32_t up = to_rgba(load_u32(above + x * 4));
      // Byte-wise subtraction modulo 256 inside one word, without borrows across bytes.
      const std::uint32_t diff =
          ((cur | 0x80808080U) - (up & 0x7F7F7F7FU)) ^ ((cur ^ ~up) & 0x80808080U);
      std::memcpy(dst + x * 4, &diff, 4);
    }
  }
}

// The Adler-32 of two pieces joined, from the checksum of each (zlib's adler32_combine).
std::uint32_t adler32_combine(std::uint32_t first, std::uint32_t second,
                              std::size_t second_length) {
  constexpr std::uint32_t kBase = 65521;
  const auto remainder = static_cast<std::uint32_t>(second_length % kBase);
  std::uint32_t sum1 = first & 0xFFFF;
  auto sum2 = static_cast<std::uint32_t>((std::uint64_t{remainder} * sum1) % kBase);
  sum1 += (second & 0xFFFF) + kBase - 1;
  sum2 += ((first >> 16) & 0xFFFF) + ((second >> 16) & 0xFFFF) + kBase - remainder;
  if (sum1 >= kBase) sum1 -= kBase;
  if (sum1 >= kBase) sum1 -= kBase;
  if (sum2 >= (kBase << 1)) sum2 -= (kBase << 1);
  if (sum2 >= kBase) sum2 -= kBase;
  return sum1 | (sum2 << 16);
}

// Whether most sampled pixels equal the pixel above them, as on screens of windows and text.
// Such images compress to a few percent with LZ77, which finds them fast because its matches are
// long; photographic content goes to the parallel run coder instead, where LZ77 is slow and
// gains little.
bool mostly_repeated_rows(const BgrxImage& image) {
  constexpr std::uint32_t kSampleEvery = 8;
  std::size_t same = 0;
  std::size_t sampled = 0;
  for (std::uint32_t y = kSampleEvery; y < image.height; y += kSampleEvery) {
    const std::uint8_t* row = image.pixels + y * image.stride;
    const std::uint8_t* above = row - image.stride;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      same += ((load_u32(row + x * 4) ^ load_u32(above + x * 4)) & 0x00FFFFFFU) == 0;
    }
    sampled += image.width;
  }
  return sampled > 0 && same * 2 > sampled;
}

}  // namespace

PngEncoder::PngEncoder(int compression_level) : level_(compression_level) {}

PngEncoder::~PngEncoder() {
  for (libdeflate_compressor* compressor : compressors_) libdeflate_free_compressor(compressor);
}

bool PngEncoder::encode(const BgrxImage& image, std::uint8_t** out, std::size_t* out_size,
                        std::string& error) {
  *out = nullptr;
  *out_size = 0;
  if (image.width == 0 || image.height == 0 || image.width > INT_MAX / 4 ||
      image.height > INT_MAX) {
    error = "invalid image size";
    return false;
  }
  const std::size_t row_size = std::size_t{image.width} * 4 + 1;
  const std::size_t filtered_size = row_size * image.height;
  std::uint8_t* filtered = filtered_.reserve(filtered_size);
  if (filtered == nullptr) {
    error = "out of memory";
    return false;
  }

  // Bands of rows are filtered and compressed in parallel, each into a raw deflate segment that
  // ends on a byte boundary, and joined into the one zlib stream of the IDAT chunk.
  const bool lz77 = mostly_repeated_rows(image);
  const std::size_t hardware = std::max(1U, std::thread::hardware_concurrency());
  const auto count = static_cast<std::uint32_t>(std::max<std::size_t>(
      1,
      std::min({hardware, kMaxThreads, filtered_size / kMinPartBytes, std::size_t{image.height}})));
  if (segments_.size() < count) segments_.resize(count);
  while (lz77 && compressors_.size() < count) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(level_);
    if (compressor == nullptr) {
      error = "out of memory";
      return false;
    }
    compressors_.push_back(compressor);
  }
  struct Part {
    std::uint32_t index;
    std::uint32_t first_row;
    std::uint32_t end_row;
    std::uint8_t* out;
    std::size_t capacity;
    std::size_t size;
    std::uint32_t adler;
  };
  std::vector<Part> parts;
  for (std::uint32_t k = 0; k < count; ++k) {
    const auto first = static_cast<std::uint32_t>(std::uint64_t{image.height} * k / count);
    const auto end = static_cast<std::uint32_t>(std::uint64_t{image.height} * (k + 1) / count);
    const std::size_t bytes = (end - first) * row_size;
    const std::size_t capacity = (lz77 ? libdeflate_deflate_compress_bound(compressors_[k], bytes)
                                       : deflate_runs_bound(bytes)) +
                                 8;
    std::uint8_t* buffer = segments_[k].reserve(capacity);
    if (buffer == nullptr) {
      error = "out of memory";
      return false;
    }
    parts.push_back({k, first, end, buffer, capacity, 0, 1});
  }
  const auto run_part = [&parts, &image, filtered, row_size, lz77, this](std::size_t k) {
    Part& part = parts[k];
    std::uint8_t* rows = filtered + part.first_row * row_size;
    const std::size_t bytes = (part.end_row - part.first_row) * row_size;
    const bool last = part.end_row == image.height;
    filter_rows(image, part.first_row, part.end_row, rows);
    if (lz77) {
      part.size = libdeflate_deflate_compress(compressors_[part.index], rows, bytes, part.out,
                                              part.capacity - 8);
      if (part.size != 0 && !last) {
        part.size = deflate_make_continuable(part.out, part.size, part.capacity);
      }
    } else {
      part.size = deflate_runs_segment(rows, bytes, last, part.out);
    }
    part.adler = libdeflate_adler32(1, rows, bytes);
  };
  std::vector<std::thread> helpers;
  for (std::size_t k = 1; k < parts.size(); ++k) helpers.emplace_back(run_part, k);
  run_part(0);
  for (auto& helper : helpers) helper.join();

  std::size_t compressed = 2 + 4;  // zlib header and Adler-32
  for (const Part& part : parts) {
    if (part.size == 0) {
      error = "compression failed";
      return false;
    }
    compressed += part.size;
  }
  if (compressed > 0x7FFFFFFFU) {
    error = "image too large for one PNG chunk";
    return false;
  }

  const std::size_t size =
      sizeof kSignature + kIhdrChunk + kIdatHead + compressed + kChunkTail + kIendChunk;
  auto* png = static_cast<std::uint8_t*>(std::malloc(size));
  if (png == nullptr) {
    error = "out of memory";
    return false;
  }
  advise_huge_pages(png, size);
  std::uint8_t* at = png;
  std::memcpy(at, kSignature, sizeof kSignature);
  at += sizeof kSignature;

  std::memcpy(at + 4, "IHDR", 4);
  put_u32(at + 8, image.width);
  put_u32(at + 12, image.height);
  at[16] = 8;  // bits per channel
  at[17] = 6;  // RGBA
  at[18] = 0;  // deflate
  at[19] = 0;  // adaptive filtering, one filter byte per row
  at[20] = 0;  // not interlaced
  finish_chunk(at, 13);
  at += kIhdrChunk;

  std::memcpy(at + 4, "IDAT", 4);
  std::uint8_t* zlib = at + kIdatHead;
  zlib[0] = 0x78;  // deflate with a 32 KiB window
  zlib[1] = 0x01;  // no dictionary; the header's check bits make 0x7801 a multiple of 31
  std::uint8_t* cursor = zlib + 2;
  std::uint32_t adler = 1;
  for (const Part& part : parts) {
    std::memcpy(cursor, part.out, part.size);
    cursor += part.size;
    adler = adler32_combine(adler, part.adler, (part.end_row - part.first_row) * row_size);
  }
  put_u32(cursor, adler);
  finish_chunk(at, static_cast<std::uint32_t>(compressed));
  at += kIdatHead + compressed + kChunkTail;

  std::memcpy(at + 4, "IEND", 4);
  finish_chunk(at, 0);

  *out = png;
  *out_size = size;
  return true;
}

}  // namespace pinlo
