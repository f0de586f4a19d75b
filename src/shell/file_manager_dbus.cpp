#include <gio/gio.h>

#include <string>

#include "shell/desktop_services_gtk.h"
#include "shell/gtk_ptr.h"

namespace pinlo {
namespace {

constexpr int kShowItemsTimeoutMs = 5000;

// org.freedesktop.FileManager1, which Nautilus, Dolphin, Nemo, Caja and Thunar offer; the bus
// starts the file manager when it is installed but not running.
class DbusFileManager final : public FileManager {
 public:
  bool show_item(const std::string& path) override {
    GError* error = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) {
      g_clear_error(&error);
      return false;
    }
    GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
    GCharPtr uri(g_file_get_uri(file.get()));
    const char* uris[] = {uri.get(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
      g_clear_error(&error);
      return false;
    }
    g_variant_unref(reply);
    return true;
  }
};

}  // namespace

std::unique_ptr<FileManager> make_dbus_file_manager() {
  return std::make_unique<DbusFileManager>();
}

}  // namespace pinlo
