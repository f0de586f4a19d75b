#pragma once

#include <cstddef>
#include <cstdint>

namespace pinlo {

// Turns a complete raw deflate stream into one that can be followed by another: the final-block
// flag of its last block is cleared and an empty stored block is written after that block, which
// brings the stream to a byte boundary. `capacity` must leave 5 bytes beyond `size`. Returns the
// new size, or 0 when the stream is not valid deflate.
//
// This lets independently compressed segments of one image be joined into the single zlib
// stream that PNG requires, so that they can be compressed in parallel.
std::size_t deflate_make_continuable(std::uint8_t* data, std::size_t size, std::size_t capacity);

}  // namespace pinlo
