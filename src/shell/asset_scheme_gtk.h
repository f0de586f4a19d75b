#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

namespace pinlo {

// The pages are served from the binary at pinlo-ui://app/<path below ui/>. One host keeps both
// pages on one origin, so they share page storage.
inline constexpr const char* kAppScheme = "pinlo-ui";
inline constexpr std::string_view kAppOrigin = "pinlo-ui://app/";
inline constexpr const char* kMainPageUri = "pinlo-ui://app/main/index.html";
inline constexpr const char* kOverlayPageUri = "pinlo-ui://app/overlay/overlay.html";

bool is_app_uri(const char* uri);

void register_asset_scheme(WebKitWebContext* context);

}  // namespace pinlo
