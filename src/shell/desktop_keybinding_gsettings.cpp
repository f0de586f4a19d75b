// For asking which backend keeps this process's settings.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/desktop_keybinding.h"
#include "shell/gtk_ptr.h"

namespace pinlo {
namespace {

constexpr const char* kListSchemaId = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* kEntrySchemaId =
    "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* kListKey = "custom-keybindings";
constexpr const char* kEntryKeys[] = {"name", "command", "binding"};

struct SchemaUnref {
  void operator()(GSettingsSchema* schema) const {
    if (schema != nullptr) g_settings_schema_unref(schema);
  }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaUnref>;

struct StrvFree {
  void operator()(gchar** strings) const { g_strfreev(strings); }
};
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;

SchemaPtr lookup_schema(const char* id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();  // not ours to free
  if (source == nullptr) return nullptr;
  return SchemaPtr(g_settings_schema_source_lookup(source, id, TRUE));
}

bool has_key_of_type(GSettingsSchema* schema, const char* key, const GVariantType* type) {
  if (!g_settings_schema_has_key(schema, key)) return false;
  GSettingsSchemaKey* schema_key = g_settings_schema_get_key(schema, key);
  const bool matches = g_variant_type_equal(g_settings_schema_key_get_value_type(schema_key), type);
  g_settings_schema_key_unref(schema_key);
  return matches;
}

// GSettings refuses (with a critical warning) a path that does not begin and end with a slash or
// that holds two slashes in a row; the list may hold anything a person or a program wrote to it.
bool valid_settings_path(std::string_view path) {
  return path.size() >= 2 && path.front() == '/' && path.back() == '/' &&
         path.find("//") == std::string_view::npos;
}

// GSettings falls back to keeping settings in memory when no backend that stores them (dconf on a
// desktop) is installed: what is written there would be gone at exit, unseen by the desktop.
bool settings_are_kept() {
  GObjectPtr<GSettingsBackend> backend(g_settings_backend_get_default());
  const char* type = G_OBJECT_TYPE_NAME(backend.get());
  return g_strcmp0(type, "GMemorySettingsBackend") != 0 &&
         g_strcmp0(type, "GNullSettingsBackend") != 0;
}

std::string read_string(GSettings* settings, const char* key) {
  GCharPtr value(g_settings_get_string(settings, key));
  return value ? std::string(value.get()) : std::string();
}

class GSettingsDesktopKeybindings final : public DesktopKeybindings {
 public:
  bool available() override {
    list_schema_ = lookup_schema(kListSchemaId);
    entry_schema_ = lookup_schema(kEntrySchemaId);
    // Reading a key the schema lacks aborts the process, so both are checked key by key: an older
    // or trimmed copy of the schemas makes the list unavailable instead.
    if (!list_schema_ || !entry_schema_ || !settings_are_kept()) return false;
    if (g_settings_schema_get_path(list_schema_.get()) == nullptr) return false;
    if (!has_key_of_type(list_schema_.get(), kListKey, G_VARIANT_TYPE_STRING_ARRAY)) return false;
    for (const char* key : kEntryKeys) {
      if (!has_key_of_type(entry_schema_.get(), key, G_VARIANT_TYPE_STRING)) return false;
    }
    return true;
  }

  Result<std::vector<CustomKeybinding>> list() override {
    if (!available()) return make_error(unavailable_text());
    GObjectPtr<GSettings> settings = list_settings();
    StrvPtr paths(g_settings_get_strv(settings.get(), kListKey));
    std::vector<CustomKeybinding> entries;
    for (gchar** path = paths.get(); path != nullptr && *path != nullptr; ++path) {
      if (!valid_settings_path(*path)) continue;
      GObjectPtr<GSettings> entry = entry_settings(*path);
      entries.push_back({*path, read_string(entry.get(), "name"),
                         read_string(entry.get(), "command"), read_string(entry.get(), "binding")});
    }
    return entries;
  }

  Status add(const CustomKeybinding& keybinding) override {
    if (!available()) return make_error(unavailable_text());
    if (!valid_settings_path(keybinding.path)) {
      return make_error("not a settings path: " + keybinding.path);
    }
    GObjectPtr<GSettings> settings = list_settings();
    GObjectPtr<GSettings> entry = entry_settings(keybinding.path.c_str());
    if (!g_settings_is_writable(settings.get(), kListKey)) return make_error(locked_text());
    for (const char* key : kEntryKeys) {
      if (!g_settings_is_writable(entry.get(), key)) return make_error(locked_text());
    }
    // The entry is complete before the list names it, so the settings daemon never binds half
    // of one.
    g_settings_delay(entry.get());
    const bool entry_written =
        g_settings_set_string(entry.get(), "name", keybinding.name.c_str()) &&
        g_settings_set_string(entry.get(), "command", keybinding.command.c_str()) &&
        g_settings_set_string(entry.get(), "binding", keybinding.binding.c_str());
    if (!entry_written) {
      g_settings_revert(entry.get());
      return make_error(locked_text());
    }
    g_settings_apply(entry.get());

    StrvPtr paths(g_settings_get_strv(settings.get(), kListKey));
    std::vector<const gchar*> updated;
    bool listed = false;
    for (gchar** path = paths.get(); path != nullptr && *path != nullptr; ++path) {
      listed = listed || keybinding.path == *path;
      updated.push_back(*path);
    }
    if (!listed) updated.push_back(keybinding.path.c_str());
    updated.push_back(nullptr);
    if (!g_settings_set_strv(settings.get(), kListKey, updated.data())) {
      return make_error(locked_text());
    }
    g_settings_sync();
    return ok_status();
  }

 private:
  static std::string unavailable_text() {
    return "GNOME's custom shortcuts are not installed (no settings schema " +
           std::string(kListSchemaId) + ")";
  }
  static std::string locked_text() {
    return "GNOME's settings do not allow changing the custom shortcuts (they are locked)";
  }

  GObjectPtr<GSettings> list_settings() const {
    return GObjectPtr<GSettings>(g_settings_new_full(list_schema_.get(), nullptr, nullptr));
  }
  GObjectPtr<GSettings> entry_settings(const char* path) const {
    return GObjectPtr<GSettings>(g_settings_new_full(entry_schema_.get(), nullptr, path));
  }

  SchemaPtr list_schema_;
  SchemaPtr entry_schema_;
};

}  // namespace

std::unique_ptr<DesktopKeybindings> make_gsettings_desktop_keybindings() {
  return std::make_unique<GSettingsDesktopKeybindings>();
}

}  // namespace pinlo
