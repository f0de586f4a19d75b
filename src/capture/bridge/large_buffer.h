#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace pinlo {

// A reusable, growable block of anonymous memory backed by transparent huge pages where the
// kernel allows it. Touching fresh 4 KiB pages one by one costs more than encoding a screen, so
// the buffers of the capture path are allocated once and reused between captures.
class LargeBuffer {
 public:
  LargeBuffer() = default;
  ~LargeBuffer();
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;
  LargeBuffer(LargeBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
  LargeBuffer& operator=(LargeBuffer&&) = delete;

  // At least `size` writable bytes (contents unspecified), or null when memory is exhausted.
  std::uint8_t* reserve(std::size_t size);

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// Asks for transparent huge pages in the whole 2 MiB blocks inside [data, data + size), for a big
// malloc'd buffer about to be written for the first time.
void advise_huge_pages(void* data, std::size_t size);

}  // namespace pinlo
