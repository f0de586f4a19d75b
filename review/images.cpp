#include "images.h"

#include "secrets.h"

namespace review {
namespace {

bool is_png(std::string_view bytes) {
  return bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
}

bool is_jpeg(std::string_view bytes) {
  return bytes.size() >= 4 && bytes.substr(0, 3) == std::string_view("\xff\xd8\xff", 3);
}

}  // namespace

pinlo::Result<Screenshot> decode_screenshot_data_url(std::string_view url, std::size_t max_bytes) {
  constexpr std::string_view png_prefix = "data:image/png;base64,";
  constexpr std::string_view jpeg_prefix = "data:image/jpeg;base64,";
  Screenshot shot;
  std::string_view payload;
  if (url.starts_with(png_prefix)) {
    shot.content_type = "image/png";
    payload = url.substr(png_prefix.size());
  } else if (url.starts_with(jpeg_prefix)) {
    shot.content_type = "image/jpeg";
    payload = url.substr(jpeg_prefix.size());
  } else {
    return pinlo::make_error("Screenshots must be PNG or JPEG data URLs.");
  }
  if (payload.size() / 4 * 3 > max_bytes + 3) {
    return pinlo::make_error("A screenshot is larger than " + std::to_string(max_bytes) +
                             " bytes.");
  }
  if (!decode_base64(payload, shot.bytes))
    return pinlo::make_error("A screenshot is not valid Base64.");
  if (shot.bytes.size() > max_bytes) {
    return pinlo::make_error("A screenshot is larger than " + std::to_string(max_bytes) +
                             " bytes.");
  }
  const bool matches = shot.content_type == "image/png" ? is_png(shot.bytes) : is_jpeg(shot.bytes);
  if (!matches) return pinlo::make_error("A screenshot's bytes are not the image type it names.");
  shot.id = token_hash(shot.bytes);
  return shot;
}

}  // namespace review
