/*
 * Compresses a segment of bytes into one dynamic Huffman deflate block in which the only matches
 * are repeats of the previous byte. deflate_runs_segment tokenizes the input twice: into a
 * Histogram to count symbols, then, once huffman_lengths and canonical_codes have turned the
 * counts into codes, into an Encoder that writes through a BitWriter. Both passes must produce the
 * same tokens, because a symbol that was not counted has no code. BitWriter does not check the
 * output's size, so the caller must provide deflate_runs_bound(size) bytes.
 */
#include "capture/bridge/deflate_runs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace pinlo {
namespace {

constexpr int kLiteralSymbols = 286;  // 0-255 literals, 256 end of block, 257-285 lengths
constexpr int kEndOfBlock = 256;
constexpr int kMinRun = 3;
constexpr int kMaxRun = 258;

// How a run length is sent: the symbol, then extra_value in extra_bits bits. Length 20 is symbol
// 269 (base 19) with the value 1 in 2 extra bits.
struct LengthCode {
  std::uint16_t symbol;
  std::uint8_t extra_bits;
  std::uint16_t extra_value;
};

// Deflate's length alphabet for every length from 3 to 258.
const std::array<LengthCode, kMaxRun + 1>& length_codes() {
  // Indexed by length and built once, on first use. Entries 0 to 2 stay zero and must not be
  // looked up.
  static const std::array<LengthCode, kMaxRun + 1> table = [] {
    constexpr int kBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    constexpr int kExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    std::array<LengthCode, kMaxRun + 1> codes{};
    for (int code = 0; code < 29; ++code) {
      const int span = code == 28 ? 1 : (1 << kExtra[code]);
      // The code before the last also reaches 258 (227 + 31), so codes must be filled in ascending
      // order for the last one, which needs no extra bits, to replace it.
      for (int k = 0; k < span && kBase[code] + k <= kMaxRun; ++k) {
        codes[kBase[code] + k] = {static_cast<std::uint16_t>(257 + code),
                                  static_cast<std::uint8_t>(kExtra[code]),
                                  static_cast<std::uint16_t>(k)};
      }
    }
    return codes;
  }();
  return table;
}

// Calls sink.literal(byte) and sink.run(length) for the whole input, in order.
template <class Sink>
void tokenize(const std::uint8_t* data, std::size_t size, Sink& sink) {
  std::size_t i = 0;
  // The first byte has no predecessor, so it goes out as a literal and no match reaches back
  // before the segment.
  if (size > 0) sink.literal(data[i++]);
  while (i < size) {
    const std::uint8_t previous = data[i - 1];
    if (data[i] == previous && i + kMinRun <= size && data[i + 1] == previous &&
        data[i + 2] == previous) {
      // A longer repeat continues as further runs, since the byte before i is still the same: 300
      // equal bytes become a literal, a run of 258 and a run of 41.
      const std::size_t limit = std::min<std::size_t>(kMaxRun, size - i);
      std::size_t length = kMinRun;
      std::uint64_t pattern = 0x0101010101010101ULL * previous;
      while (length + 8 <= limit) {
        std::uint64_t next;
        std::memcpy(&next, data + i + length, 8);
        if (next != pattern) break;
        length += 8;
      }
      while (length < limit && data[i + length] == previous) ++length;
      sink.run(static_cast<int>(length));
      i += length;
    } else {
      sink.literal(data[i++]);
    }
  }
}

// Code lengths of at most `max_length` bits for the given frequencies (0 = unused symbol).
void huffman_lengths(const std::uint32_t* frequencies, int count, int max_length,
                     std::uint8_t* lengths) {
  std::vector<std::uint32_t> weights(frequencies, frequencies + count);
  // Builds a Huffman tree and takes leaf depths as code lengths, starting over with flatter
  // weights while a leaf is too deep. This ends for the limits used here: with equal weights, 286
  // symbols need at most 9 bits and 19 need at most 5.
  while (true) {
    std::fill(lengths, lengths + count, 0);
    struct Node {
      std::uint64_t weight;
      int left;
      int right;
    };
    std::vector<Node> nodes;
    std::vector<int> leaves;
    for (int s = 0; s < count; ++s) {
      if (weights[s] > 0) leaves.push_back(s);
    }
    if (leaves.empty()) return;
    // A lone leaf would have depth 0, which means unused, so it gets one bit. This happens for
    // empty input, where only the end-of-block symbol is counted.
    if (leaves.size() == 1) {
      lengths[leaves[0]] = 1;
      return;
    }
    std::sort(leaves.begin(), leaves.end(), [&](int a, int b) {
      return weights[a] != weights[b] ? weights[a] < weights[b] : a < b;
    });
    // Leaves carry their symbol as -1 - s in `left`, so symbol 65 is stored as -66 and read back
    // below by the same formula.
    for (int s : leaves) nodes.push_back({weights[s], -1 - s, 0});
    // Two queues: the sorted leaves and the internal nodes, which are created in weight order.
    std::size_t next_leaf = 0;
    std::size_t next_inner = leaves.size();
    const auto take = [&]() {
      if (next_leaf < leaves.size() &&
          (next_inner >= nodes.size() || nodes[next_leaf].weight <= nodes[next_inner].weight)) {
        return static_cast<int>(next_leaf++);
      }
      return static_cast<int>(next_inner++);
    };
    for (std::size_t merges = 0; merges + 1 < leaves.size(); ++merges) {
      const int a = take();
      const int b = take();
      nodes.push_back({nodes[a].weight + nodes[b].weight, a, b});
    }
    // Depths, from the root down.
    std::vector<int> depth(nodes.size(), 0);
    int deepest = 0;
    // A parent is created after its children and so has the higher index; counting down from the
    // root sets its depth before it is passed on.
    for (int n = static_cast<int>(nodes.size()) - 1; n >= static_cast<int>(leaves.size()); --n) {
      depth[nodes[n].left] = depth[n] + 1;
      depth[nodes[n].right] = depth[n] + 1;
    }
    for (std::size_t n = 0; n < leaves.size(); ++n) {
      lengths[-1 - nodes[n].left] = static_cast<std::uint8_t>(depth[n]);
      deepest = std::max(deepest, depth[n]);
    }
    if (deepest <= max_length) return;
    // Too deep: flatten the distribution and build again.
    for (auto& weight : weights) {
      // The | 1 keeps a used symbol from reaching 0 and losing its code: weights 1, 2, 5, 1000
      // become 1, 1, 3, 501.
      if (weight > 0) weight = (weight >> 1) | 1;
    }
  }
}

// Canonical codes, bit-reversed because deflate sends Huffman codes most significant bit first.
void canonical_codes(const std::uint8_t* lengths, int count, std::uint16_t* codes) {
  int length_count[16] = {};
  for (int s = 0; s < count; ++s) ++length_count[lengths[s]];
  length_count[0] = 0;
  int next[16] = {};
  int code = 0;
  for (int bits = 1; bits < 16; ++bits) {
    // Lengths {1, 2, 2} give first codes 0 and 2, so the symbols get 0, 10 and 11, stored reversed
    // as 0, 1 and 3.
    code = (code + length_count[bits - 1]) << 1;
    next[bits] = code;
  }
  for (int s = 0; s < count; ++s) {
    const int length = lengths[s];
    if (length == 0) continue;
    int value = next[length]++;
    int reversed = 0;
    for (int b = 0; b < length; ++b) {
      reversed = (reversed << 1) | (value & 1);
      value >>= 1;
    }
    codes[s] = static_cast<std::uint16_t>(reversed);
  }
}

class BitWriter {
 public:
  explicit BitWriter(std::uint8_t* out) : out_(out) {}
  void put(std::uint64_t bits, unsigned count) {
    // Bits above `count` must be zero, as nothing masks them. Fewer than 32 bits are held between
    // calls, so up to 32 more fit in the buffer.
    buffer_ |= bits << filled_;
    filled_ += count;
    if (filled_ >= 32) {
      const auto word = static_cast<std::uint32_t>(buffer_);
      std::memcpy(out_, &word, 4);  // little-endian hosts only, like the pixel layout
      out_ += 4;
      buffer_ >>= 32;
      filled_ -= 32;
    }
  }
  // Pads to a byte boundary and writes out everything held.
  std::uint8_t* finish() {
    while (filled_ > 0) {
      *out_++ = static_cast<std::uint8_t>(buffer_);
      buffer_ >>= 8;
      filled_ = filled_ > 8 ? filled_ - 8 : 0;
    }
    return out_;
  }

 private:
  std::uint8_t* out_;
  std::uint64_t buffer_ = 0;
  unsigned filled_ = 0;
};

// Sink of the counting pass. Distances are not counted because the block has a single distance
// code.
struct Histogram {
  std::uint32_t* counts;
  void symbol(int s) { ++counts[s]; }
  void literal(std::uint8_t byte) { ++counts[byte]; }
  void run(int length) { ++counts[length_codes()[length].symbol]; }
};

struct Encoder {
  BitWriter& writer;
  const std::uint16_t* codes;
  const std::uint8_t* lengths;
  std::uint16_t distance_code;
  std::uint8_t distance_length;
  void literal(std::uint8_t byte) { writer.put(codes[byte], lengths[byte]); }
  void run(int length) {
    const LengthCode& code = length_codes()[length];
    writer.put(codes[code.symbol], lengths[code.symbol]);
    writer.put(code.extra_value, code.extra_bits);
    writer.put(distance_code, distance_length);  // distance 1: the previous byte
  }
};

// The code lengths of both alphabets, run-length coded with the code-length alphabet (16: copy
// the previous length 3-6 times, 17: 3-10 zeros, 18: 11-138 zeros).
struct LengthToken {
  // A length from 0 to 15 stands for itself; for the repeat codes 16 to 18, `extra` holds the
  // repeat count minus its minimum.
  std::uint8_t symbol;
  std::uint8_t extra;
};
// Nine lengths of 8 become a plain 8, a copy of 6 and two more plain 8s; 140 zeros become one
// token for 138 and two plain zeros.
std::vector<LengthToken> encode_lengths(const std::uint8_t* lengths, int count) {
  std::vector<LengthToken> tokens;
  for (int i = 0; i < count;) {
    const std::uint8_t value = lengths[i];
    int run = 1;
    while (i + run < count && lengths[i + run] == value) ++run;
    int left = run;
    if (value == 0) {
      while (left >= 11) {
        const int n = std::min(left, 138);
        tokens.push_back({18, static_cast<std::uint8_t>(n - 11)});
        left -= n;
      }
      if (left >= 3) {
        tokens.push_back({17, static_cast<std::uint8_t>(left - 3)});
        left = 0;
      }
    } else {
      tokens.push_back({value, 0});
      --left;
      while (left >= 3) {
        const int n = std::min(left, 6);
        tokens.push_back({16, static_cast<std::uint8_t>(n - 3)});
        left -= n;
      }
    }
    for (; left > 0; --left) tokens.push_back({value, 0});
    i += run;
  }
  return tokens;
}

}  // namespace

std::size_t deflate_runs_bound(std::size_t size) {
  // At most 15 bits per literal, plus the block header and the closing stored block.
  return size * 2 + 1024;
}

std::size_t deflate_runs_segment(const std::uint8_t* data, std::size_t size, bool last,
                                 std::uint8_t* out) {
  std::uint32_t frequencies[kLiteralSymbols] = {};
  Histogram histogram{frequencies};
  tokenize(data, size, histogram);
  // The tokenizer does not report the end-of-block symbol, yet it needs a code; counting it also
  // means at least one symbol is in use.
  histogram.symbol(kEndOfBlock);

  std::uint8_t lengths[kLiteralSymbols + 1] = {};  // literal/length lengths, then one distance
  huffman_lengths(frequencies, kLiteralSymbols, 15, lengths);
  std::uint16_t codes[kLiteralSymbols] = {};
  canonical_codes(lengths, kLiteralSymbols, codes);
  // Unused symbols at the end are left out of the header, down to 257, the least its field can
  // express. The distance length then follows the last literal length, possibly in the slot of an
  // unused symbol, so `codes` has to be computed before this.
  int literal_count = kLiteralSymbols;
  while (literal_count > 257 && lengths[literal_count - 1] == 0) --literal_count;
  // One distance code (distance 1) with a one-bit code, which decoders accept as the only one.
  lengths[literal_count] = 1;
  const int all_lengths = literal_count + 1;

  const std::vector<LengthToken> tokens = encode_lengths(lengths, all_lengths);
  std::uint32_t length_frequencies[19] = {};
  for (const LengthToken& token : tokens) ++length_frequencies[token.symbol];
  std::uint8_t length_lengths[19] = {};
  // Each of these lengths is sent in 3 bits, hence the limit of 7.
  huffman_lengths(length_frequencies, 19, 7, length_lengths);
  std::uint16_t length_codes_table[19] = {};
  canonical_codes(length_lengths, 19, length_codes_table);
  static constexpr int kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                     11, 4,  12, 3, 13, 2, 14, 1, 15};
  // The header sends these lengths in kOrder's order, so trailing zeros there can be cut, down to
  // the field's minimum of 4.
  int order_count = 19;
  while (order_count > 4 && length_lengths[kOrder[order_count - 1]] == 0) --order_count;

  BitWriter writer(out);
  writer.put(last ? 1 : 0, 1);
  writer.put(2, 2);  // dynamic Huffman codes
  writer.put(static_cast<unsigned>(literal_count - 257), 5);
  writer.put(0, 5);  // one distance code
  writer.put(static_cast<unsigned>(order_count - 4), 4);
  for (int i = 0; i < order_count; ++i) writer.put(length_lengths[kOrder[i]], 3);
  for (const LengthToken& token : tokens) {
    writer.put(length_codes_table[token.symbol], length_lengths[token.symbol]);
    if (token.symbol == 16) writer.put(token.extra, 2);
    if (token.symbol == 17) writer.put(token.extra, 3);
    if (token.symbol == 18) writer.put(token.extra, 7);
  }

  // The single distance code is 0 with length 1, matching the length announced in the header.
  Encoder encoder{writer, codes, lengths, 0, 1};
  tokenize(data, size, encoder);
  writer.put(codes[kEndOfBlock], lengths[kEndOfBlock]);
  if (!last) {
    writer.put(0, 3);  // an empty stored block carries the stream to a byte boundary
    std::uint8_t* end = writer.finish();
    const std::uint8_t empty_stored[4] = {0x00, 0x00, 0xFF, 0xFF};
    // finish() has written out all held bits, so these bytes follow directly and the next
    // segment's block can start at the returned end.
    std::memcpy(end, empty_stored, 4);
    return static_cast<std::size_t>(end + 4 - out);
  }
  return static_cast<std::size_t>(writer.finish() - out);
}

}  // namespace pinlo
