#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pinlo {

// The desktop's store of secrets: one item per secret, found by its "service" and "account"
// attributes. Errors carry the reason (for example that no Secret Service answers on the session
// bus); callers never fall back to keeping a secret anywhere else. Calls may wait on D-Bus, or on
// the user unlocking the keyring, so they belong on a worker; any thread may call them.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Stores `secret` under `label`, replacing an earlier item with the same service and account.
  virtual Status store(std::string_view service, std::string_view account, std::string_view label,
                       std::string_view secret) = 0;
  // The stored secret, or nullopt when there is no such item.
  virtual Result<std::optional<std::string>> lookup(std::string_view service,
                                                    std::string_view account) = 0;
  // Removes the item; removing an item that is not there succeeds.
  virtual Status clear(std::string_view service, std::string_view account) = 0;
};

// The Secret Service of the session bus through libsecret (GNOME Keyring, KWallet), items in the
// default collection (the login keyring).
std::unique_ptr<SecretStore> make_libsecret_store();

}  // namespace pinlo
