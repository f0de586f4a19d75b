#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace review {

struct Screenshot {
  std::string id;            // hex SHA-256 of the bytes: one stored copy however often it is synced
  std::string content_type;  // "image/png" or "image/jpeg", as the bytes say
  std::string bytes;
};

// Decodes "data:image/png;base64,…" or "data:image/jpeg;base64,…". The bytes must be the image
// type the address names; anything else, or more than max_bytes, is refused with a reason.
pinlo::Result<Screenshot> decode_screenshot_data_url(std::string_view url, std::size_t max_bytes);

}  // namespace review
