#include "capture/base64.h"

#include <array>
#include <cstdio>

namespace pinlo {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

// Two output characters per table entry halves the lookups of the encoder's hot loop.
std::array<char, 4096 * 2> make_pair_table() {
  std::array<char, 4096 * 2> table{};
  for (unsigned v = 0; v < 4096; ++v) {
    table[v * 2] = kAlphabet[v >> 6];
    table[v * 2 + 1] = kAlphabet[v & 63];
  }
  return table;
}

std::string describe_byte(unsigned char c) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned>(c));
  return text;
}

}  // namespace

void base64_encode_to(std::span<const std::uint8_t> bytes, char* out) {
  static const std::array<char, 4096 * 2> pairs = make_pair_table();
  const std::uint8_t* in = bytes.data();
  std::size_t remaining = bytes.size();
  while (remaining >= 3) {
    const unsigned v = (unsigned{in[0]} << 16) | (unsigned{in[1]} << 8) | in[2];
    const char* hi = &pairs[(v >> 12) * 2];
    const char* lo = &pairs[(v & 0xFFF) * 2];
    out[0] = hi[0];
    out[1] = hi[1];
    out[2] = lo[0];
    out[3] = lo[1];
    in += 3;
    out += 4;
    remaining -= 3;
  }
  if (remaining == 1) {
    out[0] = kAlphabet[in[0] >> 2];
    out[1] = kAlphabet[(in[0] & 0x03) << 4];
    out[2] = '=';
    out[3] = '=';
  } else if (remaining == 2) {
    out[0] = kAlphabet[in[0] >> 2];
    out[1] = kAlphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
    out[2] = kAlphabet[(in[1] & 0x0F) << 2];
    out[3] = '=';
  }
}

void base64_append(std::span<const std::uint8_t> bytes, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + base64_encoded_size(bytes.size()));
  base64_encode_to(bytes, out.data() + start);
}

Result<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) {
    return make_error("invalid length " + std::to_string(text.size()) + " (not a multiple of 4)");
  }
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_chars = text.size() - padding;

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t accumulator = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::uint8_t value = kDecode[c];
    if (value == kInvalid) {
      return make_error(
          (c == '=' ? std::string("misplaced padding") : "invalid byte " + describe_byte(c)) +
          " at offset " + std::to_string(i));
    }
    accumulator = (accumulator << 6) | value;
    if (i % 4 == 3) {
      out.push_back(static_cast<std::uint8_t>(accumulator >> 16));
      out.push_back(static_cast<std::uint8_t>(accumulator >> 8));
      out.push_back(static_cast<std::uint8_t>(accumulator));
      accumulator = 0;
    }
  }
  if (padding == 2) {
    if ((accumulator & 0x0F) != 0) {
      return make_error("non-zero trailing bits at offset " + std::to_string(data_chars - 1));
    }
    out.push_back(static_cast<std::uint8_t>(accumulator >> 4));
  } else if (padding == 1) {
    if ((accumulator & 0x03) != 0) {
      return make_error("non-zero trailing bits at offset " + std::to_string(data_chars - 1));
    }
    out.push_back(static_cast<std::uint8_t>(accumulator >> 10));
    out.push_back(static_cast<std::uint8_t>(accumulator >> 2));
  }
  return out;
}

}  // namespace pinlo
