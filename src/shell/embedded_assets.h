#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace pinlo {

struct EmbeddedAssetRow {
  const char* path;  // relative to ui/, e.g. "main/index.html"
  const unsigned char* begin;
  const unsigned char* end;
};

struct EmbeddedAsset {
  std::span<const unsigned char> bytes;
  std::string_view mime_type;
};

// Generated at build time from the ui/ folder.
std::span<const EmbeddedAssetRow> embedded_asset_rows();

// The asset at a request path ("/main/index.html" or "main/index.html"); nullopt when none.
std::optional<EmbeddedAsset> find_embedded_asset(std::string_view path);

std::string_view mime_type_for_path(std::string_view path);

}  // namespace pinlo
