#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pinlo {

class SecretStore;

// The keyring item that holds the desktop link token.
inline constexpr std::string_view kDesktopLinkTokenAccount = "pinlo.desktop";
inline constexpr std::string_view kDesktopLinkTokenService = "ai.pinlo.desktop-link-token";

// Stores the trimmed token, replacing an earlier one. An empty token is refused.
Status save_desktop_link_token(SecretStore& secrets, std::string_view token);

// The stored token trimmed, or nullopt when there is none or it is only white space.
Result<std::optional<std::string>> load_desktop_link_token(SecretStore& secrets);

// Removes the token; succeeds whether or not there was one.
Status clear_desktop_link_token(SecretStore& secrets);

// "api-discovery.json" in the application data folder.
std::filesystem::path api_discovery_path();

// The discovery file's text unparsed, or nullopt when it does not exist.
Result<std::optional<std::string>> read_api_discovery();

}  // namespace pinlo
