#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/secret_store.h"

namespace pinlo::testing {

// A keyring in memory. With `unreachable` set every call fails the way a session without a Secret
// Service does; `failing_accounts` fail only for those accounts.
class FakeSecretStore final : public SecretStore {
 public:
  struct Item {
    std::string label;
    std::string secret;
  };
  std::map<std::pair<std::string, std::string>, Item> items;  // (service, account) -> item
  bool unreachable = false;
  std::vector<std::string> failing_accounts;
  std::vector<std::string> calls;  // "store claude", "lookup codex", "clear claude"

  Status store(std::string_view service, std::string_view account, std::string_view label,
               std::string_view secret) override {
    if (Status reachable = reach("store", account); !reachable) return reachable;
    items[{std::string(service), std::string(account)}] = {std::string(label), std::string(secret)};
    return ok_status();
  }
  Result<std::optional<std::string>> lookup(std::string_view service,
                                            std::string_view account) override {
    if (Status reachable = reach("lookup", account); !reachable)
      return make_error(reachable.error());
    auto it = items.find({std::string(service), std::string(account)});
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second.secret);
  }
  Status clear(std::string_view service, std::string_view account) override {
    if (Status reachable = reach("clear", account); !reachable) return reachable;
    items.erase({std::string(service), std::string(account)});
    return ok_status();
  }

  std::optional<std::string> secret(std::string_view service, std::string_view account) const {
    auto it = items.find({std::string(service), std::string(account)});
    if (it == items.end()) return std::nullopt;
    return it->second.secret;
  }

  static constexpr std::string_view kUnreachableReason =
      "no Secret Service answered (The name org.freedesktop.secrets was not provided)";

 private:
  Status reach(const char* operation, std::string_view account) {
    calls.push_back(std::string(operation) + " " + std::string(account));
    for (const std::string& failing : failing_accounts) {
      if (failing == account && std::string_view(operation) != "lookup") {
        return make_error("the keyring is locked");
      }
    }
    if (unreachable) return make_error(std::string(kUnreachableReason));
    return ok_status();
  }
};

}  // namespace pinlo::testing
