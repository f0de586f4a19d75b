/*
 * Keeps secrets in the session bus's Secret Service, with one blocking libsecret call per
 * operation. Each operation copies its text views into C strings, passes them as attributes under
 * one shared schema, and turns a reported GError into the text of an error result. The class holds
 * no state of its own, so the operations need no order among themselves. What libsecret hands back
 * is owned by smart pointers, so the early returns release it too.
 */
#include <libsecret/secret.h>

#include <string>

#include "shell/secret_store.h"

namespace pinlo {
namespace {

// Items are matched on "service" and "account" alone, whichever program stored them.
const SecretSchema* item_schema() {
  // Built on first use; C++ guarantees a single initialisation even when several threads arrive
  // together, and the returned pointer stays valid between calls. The attribute slots left zeroed
  // have a null name, which ends the list after "account".
  static const SecretSchema schema = [] {
    SecretSchema value{};
    value.name = "ai.pinlo.Secret";
    value.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    value.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    value.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return value;
  }();
  return &schema;
}

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// The reason a call failed, saying so plainly when nothing answered on the session bus.
std::string failure_reason(const GError* error) {
  if (error == nullptr) return "the Secret Service refused without a reason";
  // Any G_IO_ERROR counts as no answer, but a D-Bus error only with one of the listed codes:
  // G_DBUS_ERROR_ACCESS_DENIED, for instance, keeps its own message without the prefix.
  const bool no_service =
      error->domain == G_IO_ERROR ||
      (error->domain == G_DBUS_ERROR &&
       (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
        error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
        error->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED ||
        error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || error->code == G_DBUS_ERROR_SPAWN_FAILED ||
        error->code == G_DBUS_ERROR_SPAWN_CHILD_SIGNALED || error->code == G_DBUS_ERROR_NO_REPLY ||
        error->code == G_DBUS_ERROR_TIMEOUT || error->code == G_DBUS_ERROR_DISCONNECTED ||
        error->code == G_DBUS_ERROR_NO_SERVER));
  std::string message = error->message != nullptr ? error->message : "unknown error";
  return no_service ? "no Secret Service answered (" + message + ")" : message;
}

class LibsecretStore final : public SecretStore {
 public:
  Status store(std::string_view service, std::string_view account, std::string_view label,
               std::string_view secret) override {
    // A string_view need not end in NUL, while libsecret reads the label and attributes as C
    // strings.
    const std::string service_text(service), account_text(account), label_text(label);
    // The length is passed along, so a secret may hold NUL bytes and needs no terminator.
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* raw_error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(
        item_schema(), SECRET_COLLECTION_DEFAULT, label_text.c_str(), value.get(), nullptr,
        &raw_error, "service", service_text.c_str(), "account", account_text.c_str(), nullptr);
    std::unique_ptr<GError, ErrorFree> error(raw_error);
    if (!stored) return make_error(failure_reason(error.get()));
    return ok_status();
  }

  Result<std::optional<std::string>> lookup(std::string_view service,
                                            std::string_view account) override {
    const std::string service_text(service), account_text(account);
    GError* raw_error = nullptr;
    std::unique_ptr<SecretValue, ValueUnref> value(secret_password_lookup_binary_sync(
        item_schema(), nullptr, &raw_error, "service", service_text.c_str(), "account",
        account_text.c_str(), nullptr));
    std::unique_ptr<GError, ErrorFree> error(raw_error);
    if (error) return make_error(failure_reason(error.get()));
    // A null value means "no such item" only once an error has been ruled out, hence the order of
    // these two tests.
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // The bytes belong to `value`, so they are copied out, by length, before it is released on
    // return.
    return std::optional<std::string>(std::string(bytes, length));
  }

  Status clear(std::string_view service, std::string_view account) override {
    const std::string service_text(service), account_text(account);
    GError* raw_error = nullptr;
    // FALSE without an error only means that there was nothing to remove.
    secret_password_clear_sync(item_schema(), nullptr, &raw_error, "service", service_text.c_str(),
                               "account", account_text.c_str(), nullptr);
    std::unique_ptr<GError, ErrorFree> error(raw_error);
    if (error) return make_error(failure_reason(error.get()));
    return ok_status();
  }
};

}  // namespace

std::unique_ptr<SecretStore> make_libsecret_store() { return std::make_unique<LibsecretStore>(); }

}  // namespace pinlo
