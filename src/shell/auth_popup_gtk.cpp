#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <string>

#include "shell/desktop_services_gtk.h"

namespace pinlo {
namespace {

constexpr int kPopupWidth = 960;
constexpr int kPopupHeight = 760;

// Popups show outside pages (a sign-in or key page). Their web views come without the message
// handler, so nothing they load can reach the command bridge.
class GtkAuthPopups final : public AuthPopups {
 public:
  GtkAuthPopups(GtkApplication* app, OutsideViewFactory new_view)
      : app_(app), new_view_(std::move(new_view)) {}
  ~GtkAuthPopups() override {
    for (auto& [label, window] : windows_) {
      g_signal_handlers_disconnect_by_data(window, this);
    }
  }
  GtkAuthPopups(const GtkAuthPopups&) = delete;
  GtkAuthPopups& operator=(const GtkAuthPopups&) = delete;

  Status open(const std::string& url, const std::string& title, const std::string& label) override {
    if (auto it = windows_.find(label); it != windows_.end()) {
      gtk_widget_show(GTK_WIDGET(it->second));
      gtk_window_present(it->second);
      return ok_status();
    }
    GError* error = nullptr;
    GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, &error);
    if (parsed == nullptr) {
      std::string reason = error != nullptr ? error->message : "not a URL";
      g_clear_error(&error);
      return make_error("Invalid auth popup URL: " + reason);
    }
    g_uri_unref(parsed);

    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    if (window == nullptr) return make_error("Failed to open auth popup: no window");
    gtk_window_set_application(window, app_);
    gtk_window_set_title(window, title.c_str());
    gtk_window_set_default_size(window, kPopupWidth, kPopupHeight);
    GtkWidget* view = GTK_WIDGET(new_view_());
    gtk_container_add(GTK_CONTAINER(window), view);
    windows_[label] = window;
    g_object_set_data_full(G_OBJECT(window), "pinlo-popup-label", g_strdup(label.c_str()), g_free);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                       auto* self = static_cast<GtkAuthPopups*>(data);
                       const char* key = static_cast<const char*>(
                           g_object_get_data(G_OBJECT(widget), "pinlo-popup-label"));
                       if (key != nullptr) self->windows_.erase(key);
                     }),
                     this);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    gtk_widget_show_all(GTK_WIDGET(window));
    gtk_window_present(window);
    return ok_status();
  }

 private:
  GtkApplication* app_;
  OutsideViewFactory new_view_;
  std::map<std::string, GtkWindow*> windows_;  // owned by GTK; removed on destroy
};

}  // namespace

std::unique_ptr<AuthPopups> make_gtk_auth_popups(GtkApplication* app, OutsideViewFactory new_view) {
  return std::make_unique<GtkAuthPopups>(app, std::move(new_view));
}

}  // namespace pinlo
