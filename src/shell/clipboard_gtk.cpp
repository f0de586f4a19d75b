#include <gtk/gtk.h>

#include <string>

#include "shell/desktop_services_gtk.h"

namespace pinlo {
namespace {

// GTK keeps the text and serves it to other clients for as long as we own the selection.
class GtkTextClipboard final : public Clipboard {
 public:
  Status set_text(std::string_view text) override {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return make_error("no display to hold the clipboard");
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) return make_error("the clipboard is not available");
    const std::string copy(text);
    gtk_clipboard_set_text(clipboard, copy.c_str(), static_cast<gint>(copy.size()));
    return ok_status();
  }
};

}  // namespace

std::unique_ptr<Clipboard> make_gtk_clipboard() { return std::make_unique<GtkTextClipboard>(); }

}  // namespace pinlo
