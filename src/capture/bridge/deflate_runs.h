#pragma once

#include <cstddef>
#include <cstdint>

namespace pinlo {

// Upper bound of the raw deflate output of deflate_runs_segment for `size` input bytes.
std::size_t deflate_runs_bound(std::size_t size);

// Raw deflate of `data` as one dynamic-Huffman block whose only back-references repeat the
// previous byte (runs, which a row filter turns flat areas into). Such a coder does no match
// search and runs several times faster than an LZ77 compressor, at nearly the same size on
// photographic content, where LZ77 finds little to reuse.
//
// A segment that is not `last` ends with an empty stored block, so it ends on a byte boundary
// and segments coded in parallel can be concatenated into one stream. Returns the bytes
// written to `out` (capacity deflate_runs_bound(size)).
std::size_t deflate_runs_segment(const std::uint8_t* data, std::size_t size, bool last,
                                 std::uint8_t* out);

}  // namespace pinlo
