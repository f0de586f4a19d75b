#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "base/result.h"

namespace pinlo {

// A PNG file in a buffer handed over by the capture bridge.
class PngBytes {
 public:
  PngBytes(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }

 private:
  struct Free {
    void operator()(std::uint8_t* pointer) const { std::free(pointer); }
  };
  std::unique_ptr<std::uint8_t, Free> data_;
  std::size_t size_;
};

struct CaptureBridgeFunctions;

// The primary monitor (else the first) captured through the capture library and encoded as an
// 8-bit RGBA PNG; writes the library's success line.
Result<PngBytes> capture_native_png_bytes(const CaptureBridgeFunctions& bridge);
Result<PngBytes> capture_native_png_bytes();

// The one capture of the smoke mode.
inline Result<PngBytes> capture_primary_display_png() { return capture_native_png_bytes(); }

}  // namespace pinlo
