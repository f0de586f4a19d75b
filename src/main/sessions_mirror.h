#pragma once

#include <filesystem>

#include "base/json.h"
#include "base/result.h"

namespace pinlo {

// sessions.json directly in the application data folder: the workspace's sessions for readers
// outside the page. The program writes it and never reads it back.
std::filesystem::path sessions_file_path();

// Replaces sessions.json with `payload` pretty-printed (two-space indent, keys in the order the
// page sent them). The file is swapped in whole, so a crash mid-write leaves the previous one.
Status save_sessions_to_disk(const Json& payload);

}  // namespace pinlo
