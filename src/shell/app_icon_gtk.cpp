#include "shell/app_icon_gtk.h"

#include <gtk/gtk.h>

#include "shell/embedded_assets.h"
#include "shell/gtk_ptr.h"

namespace pinlo {

void set_default_window_icon(const char* icon_name) {
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), icon_name)) {
    gtk_window_set_default_icon_name(icon_name);
    return;
  }
  GList* icons = nullptr;
  for (const char* path :
       {"app-icon/16.png", "app-icon/32.png", "app-icon/48.png", "app-icon/128.png"}) {
    const auto asset = find_embedded_asset(path);
    if (!asset) continue;
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
        asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr));
    if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream.get(), nullptr, nullptr)) {
      icons = g_list_append(icons, pixbuf);
    }
  }
  if (icons == nullptr) return;
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace pinlo
