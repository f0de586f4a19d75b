/*
 * Walks a raw deflate stream block by block to find the bits where its last block begins and ends,
 * then rewrites the tail so that more blocks can follow. BitReader tracks the bit position,
 * HuffmanTable maps the upcoming bits to symbols, and skip_block_symbols decodes just enough to
 * step over a block without producing its data. Reads past the end yield zero bits instead of
 * failing, so the walk depends on overrun() being checked after reading.
 */
#include "capture/bridge/deflate_join.h"

#include <array>
#include <cstring>
#include <vector>

namespace pinlo {
namespace {

constexpr int kMaxBits = 15;

class BitReader {
 public:
  BitReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t position() const { return position_; }
  bool overrun() const { return position_ > size_ * 8; }

  // Four bytes shifted by up to 7 bits leave at least 25 usable bits, enough for the largest
  // request here, 16.
  std::uint32_t peek(int count) const {
    std::uint64_t value = 0;
    const std::size_t byte = position_ / 8;
    for (std::size_t i = 0; i < 4 && byte + i < size_; ++i) {
      value |= std::uint64_t{data_[byte + i]} << (8 * i);
    }
    value >>= position_ % 8;
    return static_cast<std::uint32_t>(value & ((1U << count) - 1));
  }
  void skip(int count) { position_ += static_cast<std::size_t>(count); }
  std::uint32_t read(int count) {
    const std::uint32_t value = count == 0 ? 0 : peek(count);
    skip(count);
    return value;
  }
  void align() { position_ = (position_ + 7) / 8 * 8; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// A canonical Huffman code as a table indexed by the next `bits` input bits (least significant
// bit first): symbol << 4 | code length, or 0 for bit patterns no code starts with.
class HuffmanTable {
 public:
  // decode indexes the table directly, so build must have succeeded first; until then the table is
  // empty.
  explicit HuffmanTable(int bits = kMaxBits) : bits_(bits) {}

  // Assigns canonical codes from the code lengths (0 to 15, 0 meaning unused). An incomplete code
  // is accepted: its unassigned patterns stay 0 and make decode return -1 only if the input uses
  // them.
  bool build(const std::uint8_t* lengths, int count) {
    table_.assign(std::size_t{1} << bits_, 0);
    int length_count[kMaxBits + 1] = {};
    for (int s = 0; s < count; ++s) ++length_count[lengths[s]];
    length_count[0] = 0;
    int next[kMaxBits + 1] = {};
    int code = 0;
    // The first code of each length follows the last code of the shorter ones. Lengths {2, 1, 2}
    // give next[1] = 0 and next[2] = 2, so the symbols get codes 10, 0 and 11.
    for (int bits = 1; bits <= kMaxBits; ++bits) {
      code = (code + length_count[bits - 1]) << 1;
      next[bits] = code;
    }
    for (int s = 0; s < count; ++s) {
      const int length = lengths[s];
      if (length == 0) continue;
      if (length > bits_) return false;
      int value = next[length]++;
      if (value >= (1 << length)) return false;  // over-subscribed
      int reversed = 0;
      // Codes arrive most significant bit first, but the table index has the first input bit at
      // the bottom, hence the reversal.
      for (int b = 0; b < length; ++b) {
        reversed = (reversed << 1) | (value & 1);
        value >>= 1;
      }
      const auto entry = static_cast<std::uint16_t>(s << 4 | length);
      // Bits above the code belong to whatever follows, so every index with these low bits gets
      // the entry: a 2-bit code reversed to 01 fills 1, 5, 9 and so on.
      for (int fill = reversed; fill < (1 << bits_); fill += 1 << length) {
        table_[static_cast<std::size_t>(fill)] = entry;
      }
    }
    return true;
  }

  // The next symbol, or -1 when the input matches no code.
  int decode(BitReader& in) const {
    const std::uint16_t entry = table_[in.peek(bits_)];
    if (entry == 0) return -1;
    in.skip(static_cast<int>(entry & 15));
    return static_cast<int>(entry >> 4);
  }

 private:
  int bits_;
  std::vector<std::uint16_t> table_;
};

constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint8_t, 30> kDistanceExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                         4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                         9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Reads the code tables of a dynamic block.
bool read_dynamic_tables(BitReader& in, HuffmanTable& literals, HuffmanTable& distances) {
  static constexpr int kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                     11, 4,  12, 3, 13, 2, 14, 1, 15};
  const int literal_count = static_cast<int>(in.read(5)) + 257;
  const int distance_count = static_cast<int>(in.read(5)) + 1;
  const int length_code_count = static_cast<int>(in.read(4)) + 4;
  std::uint8_t length_lengths[19] = {};
  for (int i = 0; i < length_code_count; ++i) {
    length_lengths[kOrder[i]] = static_cast<std::uint8_t>(in.read(3));
  }
  HuffmanTable length_code(7);
  if (!length_code.build(length_lengths, 19)) return false;
  std::uint8_t lengths[286 + 30] = {};
  const int total = literal_count + distance_count;
  for (int i = 0; i < total;) {
    const int symbol = length_code.decode(in);
    if (symbol < 0 || in.overrun()) return false;
    if (symbol < 16) {
      lengths[i++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    int repeat = 0;
    std::uint8_t value = 0;
    if (symbol == 16) {
      if (i == 0) return false;
      value = lengths[i - 1];
      repeat = 3 + static_cast<int>(in.read(2));
    } else if (symbol == 17) {
      repeat = 3 + static_cast<int>(in.read(3));
    } else {
      repeat = 11 + static_cast<int>(in.read(7));
    }
    if (i + repeat > total) return false;
    for (int k = 0; k < repeat; ++k) lengths[i++] = value;
  }
  // A repeat may run from the literal lengths into the distance lengths, so the two are split only
  // after the whole sequence is read.
  return literals.build(lengths, literal_count) &&
         distances.build(lengths + literal_count, distance_count);
}

// Walks the symbols of one Huffman-coded block up to and including its end-of-block code.
bool skip_block_symbols(BitReader& in, const HuffmanTable& literals,
                        const HuffmanTable& distances) {
  while (true) {
    const int symbol = literals.decode(in);
    // Without the overrun check, the zero bits past the end could decode as literals forever.
    if (symbol < 0 || in.overrun()) return false;
    if (symbol < 256) continue;
    if (symbol == 256) return true;
    // The fixed code also assigns 286 and 287, which stand for no length and would index past
    // kLengthExtra.
    if (symbol > 285) return false;
    in.skip(kLengthExtra[static_cast<std::size_t>(symbol - 257)]);
    const int distance = distances.decode(in);
    if (distance < 0 || distance > 29) return false;
    in.skip(kDistanceExtra[static_cast<std::size_t>(distance)]);
  }
}

}  // namespace

std::size_t deflate_make_continuable(std::uint8_t* data, std::size_t size, std::size_t capacity) {
  BitReader in(data, size);
  HuffmanTable literals;
  HuffmanTable distances;
  HuffmanTable fixed_literals;
  HuffmanTable fixed_distances;
  bool fixed_ready = false;
  while (true) {
    // Kept because the final flag is cleared only after the whole block has been walked.
    const std::size_t header = in.position();
    const bool final_block = in.read(1) == 1;
    const std::uint32_t type = in.read(2);
    if (type == 0) {
      in.align();
      const std::uint32_t length = in.read(16);
      if ((in.read(16) ^ 0xFFFF) != length) return 0;
      in.skip(static_cast<int>(length * 8));
    } else if (type == 1) {
      if (!fixed_ready) {
        std::uint8_t lengths[288];
        std::memset(lengths, 8, 144);
        std::memset(lengths + 144, 9, 112);
        std::memset(lengths + 256, 7, 24);
        std::memset(lengths + 280, 8, 8);
        std::uint8_t distance_lengths[30];
        std::memset(distance_lengths, 5, 30);
        fixed_ready =
            fixed_literals.build(lengths, 288) && fixed_distances.build(distance_lengths, 30);
        if (!fixed_ready) return 0;
      }
      if (!skip_block_symbols(in, fixed_literals, fixed_distances)) return 0;
    } else if (type == 2) {
      if (!read_dynamic_tables(in, literals, distances)) return 0;
      if (!skip_block_symbols(in, literals, distances)) return 0;
    } else {
      return 0;
    }
    // A stored length or trailing extra bits can move the position past the end without a read
    // failing, so that is caught here.
    if (in.overrun()) return 0;
    if (!final_block) continue;

    // Clear the final flag, then close with an empty stored block: three zero bits (not final,
    // stored), zero bits to the byte boundary, LEN 0 and NLEN 0xFFFF.
    data[header / 8] &= static_cast<std::uint8_t>(~(1U << (header % 8)));
    const std::size_t end = in.position();
    // Three header bits, then rounding up to a byte. An end of 21 gives byte 3 and a result of 7
    // bytes; an end of 22 spills into a fourth byte and gives 8, which is 5 more than the 3 bytes
    // the stream filled.
    const std::size_t stored_end_byte = (end + 3 + 7) / 8;
    if (stored_end_byte + 4 > capacity) return 0;
    // With `end` on a byte boundary the mask is 0 and this clears the first byte after the stream,
    // which the capacity check has covered.
    data[end / 8] &= static_cast<std::uint8_t>((1U << (end % 8)) - 1);  // keep the bits before
    for (std::size_t byte = end / 8 + 1; byte < stored_end_byte; ++byte) data[byte] = 0;
    const std::uint8_t empty_stored[4] = {0x00, 0x00, 0xFF, 0xFF};
    std::memcpy(data + stored_end_byte, empty_stored, 4);
    return stored_end_byte + 4;
  }
}

}  // namespace pinlo
