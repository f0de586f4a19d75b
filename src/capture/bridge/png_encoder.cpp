#include "capture/bridge/png_encoder.h"

#include <libdeflate.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace pinlo {
namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::size_t kIhdrChunk = 8 + 13 + 4;
constexpr std::size_t kIdatHead = 8;
constexpr std::size_t kChunkTail = 4;  // CRC
constexpr std::size_t kIendChunk = 12;
constexpr std::uint8_t kFilterNone = 0;
constexpr std::uint8_t kFilterUp = 2;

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
// cost, and it vectorises into plain byte subtraction.
void filter_rows(const BgrxImage& image, std::uint8_t* __restrict out) {
  const std::size_t row_bytes = std::size_t{image.width} * 4;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* __restrict row = image.pixels + y * image.stride;
    std::uint8_t* __restrict dst = out + y * (row_bytes + 1);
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

}  // namespace

PngEncoder::PngEncoder(int compression_level)
    : compressor_(libdeflate_alloc_compressor(compression_level)) {}

PngEncoder::~PngEncoder() {
  if (compressor_ != nullptr) libdeflate_free_compressor(compressor_);
}

bool PngEncoder::encode(const BgrxImage& image, std::uint8_t** out, std::size_t* out_size,
                        std::string& error) {
  *out = nullptr;
  *out_size = 0;
  if (compressor_ == nullptr) {
    error = "compressor unavailable";
    return false;
  }
  if (image.width == 0 || image.height == 0 || image.width > INT_MAX / 4 ||
      image.height > INT_MAX) {
    error = "invalid image size";
    return false;
  }
  const std::size_t filtered_size = (std::size_t{image.width} * 4 + 1) * image.height;
  std::uint8_t* filtered = filtered_.reserve(filtered_size);
  if (filtered == nullptr) {
    error = "out of memory";
    return false;
  }
  filter_rows(image, filtered);

  const std::size_t bound = libdeflate_zlib_compress_bound(compressor_, filtered_size);
  const std::size_t capacity =
      sizeof kSignature + kIhdrChunk + kIdatHead + bound + kChunkTail + kIendChunk;
  auto* png = static_cast<std::uint8_t*>(std::malloc(capacity));
  if (png == nullptr) {
    error = "out of memory";
    return false;
  }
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
  const std::size_t compressed =
      libdeflate_zlib_compress(compressor_, filtered, filtered_size, at + kIdatHead, bound);
  if (compressed == 0 || compressed > 0x7FFFFFFFU) {
    std::free(png);
    error = "compression failed";
    return false;
  }
  finish_chunk(at, static_cast<std::uint32_t>(compressed));
  at += kIdatHead + compressed + kChunkTail;

  std::memcpy(at + 4, "IEND", 4);
  finish_chunk(at, 0);
  at += kIendChunk;

  const std::size_t size = static_cast<std::size_t>(at - png);
  if (void* shrunk = std::realloc(png, size)) png = static_cast<std::uint8_t*>(shrunk);
  *out = png;
  *out_size = size;
  return true;
}

}  // namespace pinlo
