#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pinlo {

// Characters of the padded standard Base64 form of `byte_count` bytes.
constexpr std::size_t base64_encoded_size(std::size_t byte_count) {
  return (byte_count + 2) / 3 * 4;
}

// Writes the padded standard Base64 of `bytes` to `out`, which must hold
// base64_encoded_size(bytes.size()) characters.
void base64_encode_to(std::span<const std::uint8_t> bytes, char* out);

// Appends the padded standard Base64 of `bytes` to `out`.
void base64_append(std::span<const std::uint8_t> bytes, std::string& out);

// Strict RFC 4648 decoding: standard alphabet, canonical "=" padding, no white space, unused
// trailing bits zero. The empty text decodes to no bytes. The error describes the first fault.
Result<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);

}  // namespace pinlo
