/*
 * Maps anonymous memory in whole 2 MiB multiples and asks the kernel to back it, or a range
 * allocated elsewhere, with huge pages.
 */
#include "capture/bridge/large_buffer.h"

#include <sys/mman.h>

namespace pinlo {
namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}

LargeBuffer::~LargeBuffer() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

std::uint8_t* LargeBuffer::reserve(std::size_t size) {
  // A request that fits keeps the old bytes; growing drops them and invalidates earlier pointers.
  if (size <= capacity_) return data_;
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  capacity_ = 0;
  const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  void* memory =
      ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  ::madvise(memory, rounded, MADV_HUGEPAGE);  // advisory; small pages still work
  data_ = static_cast<std::uint8_t*>(memory);
  capacity_ = rounded;
  return data_;
}

void advise_huge_pages(void* data, std::size_t size) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Rounds inward to stay inside the caller's range: 3 MiB starting 1 MiB past a boundary yields
  // one block.
  const std::uintptr_t first = (begin + kHugePage - 1) / kHugePage * kHugePage;
  const std::uintptr_t last = (begin + size) / kHugePage * kHugePage;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace pinlo
