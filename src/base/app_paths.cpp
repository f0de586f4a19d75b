#include "base/app_paths.h"

#include <cstdlib>

namespace pinlo {
namespace {

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

}  // namespace

std::filesystem::path pinlo_root_dir() {
  if (const char* data_home = non_empty_env("XDG_DATA_HOME")) {
    return std::filesystem::path(data_home) / "pinlo";
  }
  if (const char* home = non_empty_env("HOME")) {
    return std::filesystem::path(home) / ".local" / "share" / "pinlo";
  }
  return "pinlo";
}

}  // namespace pinlo
