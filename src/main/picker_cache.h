#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace pinlo {

// One row of the overlay's session picker.
struct PickerSessionCacheItem {
  std::string id;
  std::string title;
  std::string created_at;
  std::uint32_t annotation_count = 0;
};

// picker-sessions-cache.json directly in the application data folder.
std::filesystem::path picker_sessions_cache_path();

// A JSON array of complete rows, or the first fault ("row 2: `title` must be a string").
Result<std::vector<PickerSessionCacheItem>> parse_picker_rows(const Json& value);

// The rows as the file holds them: keys id, title, createdAt, annotationCount in that order.
Json picker_rows_json(const std::vector<PickerSessionCacheItem>& rows);

// The cached rows; no file (or unreadable metadata) is an empty list.
Result<Json> load_picker_sessions_cache();

// Replaces the whole file with the pretty-printed rows atomically (replace_file_atomically), so
// that a reader never sees half a list.
Status save_picker_sessions_cache(const Json& sessions);

}  // namespace pinlo
