#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <string>

#include "base/session_log.h"
#include "base/texts.h"
#include "shell/gtk_ptr.h"
#include "shell/tray.h"
#include "shell/tray_icon.h"

extern "C" const unsigned char pinlo_tray_icon_png[];
extern "C" const unsigned char pinlo_tray_icon_png_end[];

namespace pinlo {
namespace {

constexpr const char* kIndicatorId = "pinlo";
constexpr const char* kIconName = "pinlo-tray-template";
// Texts from base/texts.h are literals, so data() is NUL-terminated.
constexpr const char* kTooltip = kTrayTooltip.data();

// A status notifier names its icon by file, so the decoded pixels are written to a PNG in
// `folder`, where the tray host can read it.
Result<std::string> write_icon_file(const RgbaImage& icon, const std::filesystem::path& folder) {
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
      icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
  const std::string path = (folder / (std::string(kIconName) + ".png")).string();
  GError* error = nullptr;
  if (!pixbuf || !gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &error, nullptr)) {
    std::string reason = error != nullptr ? error->message : "cannot write the icon";
    g_clear_error(&error);
    return make_error(reason);
  }
  return path;
}

// Where the icon file goes: the user's runtime folder, or when that cannot be written, a private
// folder of our own among the temporary files (removed with the tray item).
struct IconFile {
  std::string path;
  std::filesystem::path private_folder;  // empty for the runtime folder
};

Result<IconFile> place_icon_file(const RgbaImage& icon) {
  const std::filesystem::path runtime = std::filesystem::path(g_get_user_runtime_dir()) / "pinlo";
  std::error_code ec;
  std::filesystem::create_directories(runtime, ec);
  Result<std::string> written = ec ? Result<std::string>(make_error(
                                         "cannot create " + runtime.string() + ": " + ec.message()))
                                   : write_icon_file(icon, runtime);
  if (written) return IconFile{std::move(written).value(), {}};

  GError* error = nullptr;
  GCharPtr folder(g_dir_make_tmp("pinlo-tray-XXXXXX", &error));  // mode 0700
  if (!folder) {
    std::string reason = error != nullptr ? error->message : "no temporary folder";
    g_clear_error(&error);
    return make_error(written.error() + "; " + reason);
  }
  Result<std::string> fallback = write_icon_file(icon, folder.get());
  if (!fallback) {
    std::filesystem::remove_all(folder.get(), ec);
    return make_error(written.error() + "; " + fallback.error());
  }
  log_backend("tray.icon_file.fallback",
              "reason=" + log_field(written.error()) + " path=" + log_field(fallback.value()));
  return IconFile{std::move(fallback).value(), folder.get()};
}

class AppIndicatorTray final : public TrayItem {
 public:
  AppIndicatorTray(TrayActions actions, std::filesystem::path private_folder)
      : actions_(std::move(actions)), private_folder_(std::move(private_folder)) {}
  ~AppIndicatorTray() override {
    if (indicator_ != nullptr) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
    }
    if (menu_ != nullptr) {
      gtk_widget_destroy(GTK_WIDGET(menu_));
      g_object_unref(menu_);
    }
    if (!private_folder_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(private_folder_, ec);
    }
  }
  AppIndicatorTray(const AppIndicatorTray&) = delete;
  AppIndicatorTray& operator=(const AppIndicatorTray&) = delete;

  Status build(const std::string& icon_file) {
    menu_ = GTK_MENU(g_object_ref_sink(gtk_menu_new()));
    GtkWidget* home = add_item("home", kTrayOpenHomeLabel.data(), &TrayActions::open_home);
    add_separator();
    add_item("annotate", kTrayNewAnnotationLabel.data(), &TrayActions::annotate);
    add_item("sessions", kTraySessionsLabel.data(), &TrayActions::sessions);
    add_separator();
    add_item("quit", kTrayQuitLabel.data(), &TrayActions::quit);
    gtk_widget_show_all(GTK_WIDGET(menu_));

    // The icon is named by its file, not by a theme path: with a theme path set, the library's
    // fallback for desktops without a tray host scans the icon theme's search path past its end
    // (its loop tests `i < n || path[i] == NULL`), which a sanitizer build turns into a crash.
    // Naming a file avoids that code; keep it so until Debian ships the corrected loop.
    indicator_ = app_indicator_new(kIndicatorId, icon_file.c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator_ == nullptr) return make_error("the tray item could not be created");
    app_indicator_set_icon_full(indicator_, icon_file.c_str(), kTooltip);
    // Status notifier hosts show the title as the item's tooltip.
    app_indicator_set_title(indicator_, kTooltip);
    app_indicator_set_menu(indicator_, menu_);
    // Status notifier items with a menu open it on a left click; the host's other activation
    // (a middle click) opens the main window instead, as a left click would where it can.
    app_indicator_set_secondary_activate_target(indicator_, home);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return ok_status();
  }

 private:
  GtkWidget* add_item(const char* id, const char* text,
                      std::function<void()> TrayActions::*action) {
    GtkWidget* item = gtk_menu_item_new_with_label(text);
    gtk_widget_set_name(item, id);
    g_object_set_data(G_OBJECT(item), "pinlo-action",
                      const_cast<std::function<void()>*>(&(actions_.*action)));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* clicked, gpointer) {
                       auto* run = static_cast<std::function<void()>*>(
                           g_object_get_data(G_OBJECT(clicked), "pinlo-action"));
                       if (run != nullptr && *run) (*run)();
                     }),
                     nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    return item;
  }

  void add_separator() {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
  }

  TrayActions actions_;
  std::filesystem::path private_folder_;
  GtkMenu* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<TrayItem>> create_tray_item(TrayActions actions) {
  const std::span<const std::uint8_t> embedded(
      pinlo_tray_icon_png, static_cast<std::size_t>(pinlo_tray_icon_png_end - pinlo_tray_icon_png));
  Result<RgbaImage> icon = decode_tray_icon(embedded);
  if (!icon) return Error{icon.error()};
  Result<IconFile> file = place_icon_file(icon.value());
  if (!file) return make_error("Failed to set up the tray icon: " + file.error());
  auto tray = std::make_unique<AppIndicatorTray>(std::move(actions), file.value().private_folder);
  if (Status built = tray->build(file.value().path); !built) return Error{built.error()};
  return std::unique_ptr<TrayItem>(std::move(tray));
}

}  // namespace pinlo
