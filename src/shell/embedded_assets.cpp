/*
 * Finds files built into the program by exact path and pairs their bytes with a MIME type chosen
 * from the path's suffix.
 */
#include "shell/embedded_assets.h"

#include <utility>

namespace pinlo {

std::string_view mime_type_for_path(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".otf", "font/otf"},
      {".woff2", "font/woff2"},
  };
  for (const auto& [suffix, type] : kTypes) {
    // Matching is case-sensitive and by ending, so "a.mjs" passes over ".js" because its last
    // three characters are "mjs".
    if (path.ends_with(suffix)) return type;
  }
  return "application/octet-stream";
}

std::optional<EmbeddedAsset> find_embedded_asset(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  // The returned span views the embedded bytes directly, and its length is end minus begin.
  for (const EmbeddedAssetRow& row : embedded_asset_rows()) {
    if (path == row.path) {
      return EmbeddedAsset{{row.begin, static_cast<std::size_t>(row.end - row.begin)},
                           mime_type_for_path(path)};
    }
  }
  return std::nullopt;
}

}  // namespace pinlo
