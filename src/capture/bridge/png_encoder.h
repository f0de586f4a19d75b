#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/bridge/large_buffer.h"

struct libdeflate_compressor;

namespace pinlo {

// 32-bit pixels as the X server stores them in memory on little-endian hosts: bytes B, G, R
// and one padding byte whose value is not reliable.
struct BgrxImage {
  const std::uint8_t* pixels = nullptr;
  std::size_t stride = 0;  // bytes from one row to the next
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Encodes screen images as 8-bit RGBA PNG (alpha always 255). The pixel conversion is fused with
// the row filter in one pass, the zlib stream is written straight into the PNG's IDAT chunk, and
// the filtered image buffer and the compressors are kept for the next image. The image is coded
// in parallel segments: screens of windows and text with LZ77 (libdeflate), photographic content
// with a run-length Huffman coder, several times faster there at nearly the same size.
class PngEncoder {
 public:
  explicit PngEncoder(int compression_level = 2);
  ~PngEncoder();
  PngEncoder(const PngEncoder&) = delete;
  PngEncoder& operator=(const PngEncoder&) = delete;

  // On success `*out` is a malloc'd PNG file of `*out_size` bytes that the caller frees.
  bool encode(const BgrxImage& image, std::uint8_t** out, std::size_t* out_size,
              std::string& error);

 private:
  int level_;
  std::vector<libdeflate_compressor*> compressors_;  // one per parallel segment
  LargeBuffer filtered_;
  std::vector<LargeBuffer> segments_;
};

}  // namespace pinlo
