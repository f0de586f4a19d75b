#pragma once

#include <filesystem>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace pinlo {

class SecretStore;

// The keyring items of the two API keys: this service, with the provider as the account.
inline constexpr std::string_view kProviderKeyService = "ai.pinlo.provider-key";
inline constexpr std::string_view kClaudeKeyAccount = "claude";
inline constexpr std::string_view kCodexKeyAccount = "codex";

// "provider-config.json" in the application data folder.
std::filesystem::path provider_config_path();

// The provider configuration: the file's object (an empty one when the file is missing or not a
// JSON object) with the API keys from the keyring in "claude_api_key" and "codex_api_key". A key
// still kept in the file (written before keys moved to the keyring) is returned when the keyring
// holds none. Never fails; a keyring that cannot be reached is logged and leaves the file's values.
Json get_provider_config(SecretStore& secrets);

// Stores each non-empty API key of `payload` in the keyring and removes the item of an empty or
// missing one, then replaces the file with the rest of the payload. When the keyring cannot be
// reached the error says why and neither the file nor any key is changed.
Status save_provider_config(SecretStore& secrets, const Json& payload);

}  // namespace pinlo
