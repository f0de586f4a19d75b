#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pinlo {

// "screenshots" inside the application data folder. Creates nothing.
std::filesystem::path pinlo_screenshots_dir();

// The image bytes of a "data:image/png;base64," or "data:image/jpeg;base64," URL, decoded
// strictly.
Result<std::vector<std::uint8_t>> decode_png_or_jpeg_data_url(std::string_view data_url);

// Each returns a path as text (invalid UTF-8 replaced) or the error the page receives.
Result<std::string> persist_annotation_screenshot(std::string_view data_url);
Result<std::string> finalize_capture_screenshot(std::string_view capture_id,
                                                std::string_view pending_path);
Result<std::string> save_screenshot(std::string_view capture_id, std::string_view data_url);
// The file as "data:{mime};base64,..." with the type its bytes announce (PNG, JPEG, GIF, WebP),
// else the one its name's extension suggests.
Result<std::string> load_screenshot_data_url(std::string_view path);

struct ScreenshotFile {
  std::filesystem::path path;  // canonical
  std::vector<std::uint8_t> bytes;
  std::string mime_type;  // from the file name's extension
};

// A file of the screenshots folder, after resolving every link in `path`; anything outside the
// folder is refused (and logged) with the same error as load_screenshot_data_url.
Result<ScreenshotFile> read_screenshot_file(std::string_view path);

}  // namespace pinlo
