#include <string>

#include "capture/bridge/capture_bridge.h"
#include "capture/primary_capture.h"
#include "main/session_log.h"
#include "main/text.h"

namespace pinlo {

Result<PngBytes> capture_native_png_bytes() {
  std::uint8_t* png = nullptr;
  std::size_t png_len = 0;
  std::uint32_t monitor_id = 0;
  char* monitor_name = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  char* error = nullptr;
  const bool ok = pinlo_capture_primary_monitor_png(&png, &png_len, &monitor_id, &monitor_name,
                                                    &width, &height, &error);
  const std::string name = monitor_name != nullptr ? utf8_lossy(monitor_name) : "";
  const std::string error_text = error != nullptr ? utf8_lossy(error) : "";
  pinlo_capture_region_png_free(monitor_name);
  pinlo_capture_region_png_free(error);
  if (!ok || png == nullptr) {
    pinlo_capture_region_png_free(png);
    return make_error(error_text.empty() ? "Monitor capture failed" : error_text);
  }
  const std::string w = std::to_string(width);
  const std::string h = std::to_string(height);
  log_backend("screenshot.xcb.success", "monitor_id=" + std::to_string(monitor_id) +
                                            " monitor_name=" + name + " full_width=" + w +
                                            " full_height=" + h + " crop_x=0 crop_y=0 width=" + w +
                                            " height=" + h + " bytes=" + std::to_string(png_len));
  return PngBytes(png, png_len);
}

}  // namespace pinlo
