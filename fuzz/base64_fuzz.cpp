// The strict Base64 decoder and the screenshot data-URL decoder on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "capture/base64.h"
#include "capture/screenshot_store.h"
#include "fuzz_check.h"

using namespace pinlo;

namespace {

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  base64_append(bytes, text);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Strict means canonical: whatever decodes encodes back to the very same text.
  const Result<std::vector<std::uint8_t>> decoded = base64_decode_strict(text);
  if (decoded) {
    FUZZ_CHECK(encode(decoded.value()) == text);
  } else {
    FUZZ_CHECK(!decoded.error().empty());
  }

  // The encoder's output always decodes to the input.
  const std::string encoded = encode({data, size});
  FUZZ_CHECK(encoded.size() == base64_encoded_size(size));
  const Result<std::vector<std::uint8_t>> round_trip = base64_decode_strict(encoded);
  FUZZ_CHECK(round_trip && round_trip.value() == std::vector<std::uint8_t>(data, data + size));

  // A data URL decodes exactly when it has one of the two prefixes and strict Base64 after it.
  const Result<std::vector<std::uint8_t>> image = decode_png_or_jpeg_data_url(text);
  std::string_view payload;
  bool prefixed = false;
  for (std::string_view prefix : {"data:image/png;base64,", "data:image/jpeg;base64,"}) {
    if (text.starts_with(prefix)) {
      payload = text.substr(prefix.size());
      prefixed = true;
    }
  }
  FUZZ_CHECK(image.ok() == (prefixed && base64_decode_strict(payload).ok()));
  if (image) FUZZ_CHECK(encode(image.value()) == payload);
  return 0;
}
