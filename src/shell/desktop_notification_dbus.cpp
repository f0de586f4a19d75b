#include <gio/gio.h>

#include <memory>
#include <utility>

#include "shell/desktop_notification.h"

namespace pinlo {

void send_desktop_notification(const std::string& title, const std::string& body,
                               std::function<void(Status)> done) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string reason = error != nullptr ? error->message : "no session bus";
    g_clear_error(&error);
    done(make_error(reason));
    return;
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  auto* callback = new std::function<void(Status)>(std::move(done));
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", "Pinlo", 0U, "", title.c_str(), body.c_str(), &actions,
                    &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Status)>> finish(
            static_cast<std::function<void(Status)>*>(data));
        GError* call_error = nullptr;
        GVariant* reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &call_error);
        if (reply == nullptr) {
          std::string reason = call_error != nullptr ? call_error->message : "no answer";
          g_clear_error(&call_error);
          (*finish)(make_error(reason));
          return;
        }
        g_variant_unref(reply);
        (*finish)(ok_status());
      },
      callback);
  g_object_unref(bus);
}

}  // namespace pinlo
