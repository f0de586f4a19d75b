// The capture bridge's out-parameters: texts and buffers handed over in malloc'd memory, which
// the caller releases with pinlo_capture_region_png_free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture/bridge/png_encoder.h"

namespace pinlo {

inline char* copy_text(const std::string& text) {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Sets the error text (where asked for) and answers false, for `return fail(out_error, ...)`.
inline bool fail(char** out_error, const std::string& text) {
  if (out_error != nullptr) *out_error = copy_text(text);
  return false;
}

inline void clear_png_outputs(std::uint8_t** out_png, std::size_t* out_png_len, char** out_error) {
  if (out_png != nullptr) *out_png = nullptr;
  if (out_png_len != nullptr) *out_png_len = 0;
  if (out_error != nullptr) *out_error = nullptr;
}

// Encodes `image` and hands the PNG over (or frees it where no buffer was asked for).
inline bool encode_png(PngEncoder& encoder, const BgrxImage& image, std::uint8_t** out_png,
                       std::size_t* out_png_len, char** out_error) {
  std::uint8_t* png = nullptr;
  std::size_t length = 0;
  std::string error;
  if (!encoder.encode(image, &png, &length, error)) {
    return fail(out_error, "PNG encoding failed: " + error);
  }
  if (out_png != nullptr && out_png_len != nullptr) {
    *out_png = png;
    *out_png_len = length;
  } else {
    std::free(png);
  }
  return true;
}

// A rectangle of a kept frame encoded as a PNG; fails plainly when no frame is kept or the
// rectangle is not inside it.
inline bool encode_held_crop(PngEncoder& encoder, const BgrxImage& frame, std::uint32_t x,
                             std::uint32_t y, std::uint32_t width, std::uint32_t height,
                             std::uint8_t** out_png, std::size_t* out_png_len, char** out_error) {
  if (frame.pixels == nullptr) return fail(out_error, "No captured frame is kept");
  if (width == 0 || height == 0 || x >= frame.width || y >= frame.height ||
      width > frame.width - x || height > frame.height - y) {
    return fail(out_error, "Crop rectangle outside the captured frame");
  }
  const BgrxImage crop{frame.pixels + frame.stride * y + std::size_t{x} * 4, frame.stride, width,
                       height};
  return encode_png(encoder, crop, out_png, out_png_len, out_error);
}

}  // namespace pinlo
