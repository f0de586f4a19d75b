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
// Texts from base/texts.h are literals, so data() is NUL-terminated.
constexpr const char* kTooltip = kTrayTooltip.data();

// The tray icons live in a folder laid out as an icon theme, which status notifier hosts search
// (the item's icon theme path) for the item's icon name:
//   pinlo-tray.png                               the light glyph with a dark outline, drawn as is
//                                                by hosts that do not recolour icons
//   hicolor/symbolic/apps/pinlo-tray-symbolic.svg   for hosts that ask for a symbolic variant
//   hicolor/symbolic/apps/pinlo-tray-panel.symbolic.png
//                                                for hosts that ask for the "-panel" variant of
//                                                the name first, and recolour symbolic files
// The icon name itself has no "-symbolic" suffix: hosts that recolour every icon so named use the
// theme's text colour, which on a dark panel with a light theme is dark on dark.
constexpr const char* kIconName = "pinlo-tray";
constexpr const char* kLightIconFile = "pinlo-tray.png";
constexpr const char* kSymbolicFolder = "hicolor/symbolic/apps";
constexpr const char* kSymbolicSvgFile = "pinlo-tray-symbolic.svg";
constexpr const char* kPanelSymbolicFile = "pinlo-tray-panel.symbolic.png";

Status write_png(const RgbaImage& image, const std::filesystem::path& path) {
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
      image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr));
  GError* error = nullptr;
  if (!pixbuf || !gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &error, nullptr)) {
    std::string reason = error != nullptr ? error->message : "cannot write " + path.string();
    g_clear_error(&error);
    return make_error(reason);
  }
  return ok_status();
}

Status write_text(const std::string& text, const std::filesystem::path& path) {
  GError* error = nullptr;
  if (!g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), &error)) {
    std::string reason = error != nullptr ? error->message : "cannot write " + path.string();
    g_clear_error(&error);
    return make_error(reason);
  }
  return ok_status();
}

// Writes the icons derived from the template into `folder`.
Status write_icon_theme(const RgbaImage& glyph, const std::filesystem::path& folder) {
  const std::filesystem::path symbolic = folder / kSymbolicFolder;
  std::error_code ec;
  std::filesystem::create_directories(symbolic, ec);
  if (ec) return make_error("cannot create " + symbolic.string() + ": " + ec.message());
  if (Status written = write_png(outlined_light_glyph(glyph, panel_outline_width(glyph)),
                                 folder / kLightIconFile);
      !written) {
    return written;
  }
  if (Status written = write_text(symbolic_svg(glyph), symbolic / kSymbolicSvgFile); !written) {
    return written;
  }
  return write_png(symbolic_mask(glyph), symbolic / kPanelSymbolicFile);
}

// Where the icon theme goes: the user's runtime folder, or when that cannot be written, a private
// folder of our own among the temporary files (removed with the tray item).
struct IconTheme {
  std::filesystem::path folder;
  std::filesystem::path private_folder;  // empty for the runtime folder
  std::string light_icon() const { return (folder / kLightIconFile).string(); }
};

Result<IconTheme> place_icon_theme(const RgbaImage& glyph) {
  const std::filesystem::path runtime =
      std::filesystem::path(g_get_user_runtime_dir()) / "pinlo" / "icons";
  Status written = write_icon_theme(glyph, runtime);
  if (written) return IconTheme{runtime, {}};

  GError* error = nullptr;
  GCharPtr folder(g_dir_make_tmp("pinlo-tray-XXXXXX", &error));  // mode 0700
  if (!folder) {
    std::string reason = error != nullptr ? error->message : "no temporary folder";
    g_clear_error(&error);
    return make_error(written.error() + "; " + reason);
  }
  IconTheme fallback{folder.get(), folder.get()};
  if (Status again = write_icon_theme(glyph, fallback.folder); !again) {
    std::error_code ec;
    std::filesystem::remove_all(fallback.folder, ec);
    return make_error(written.error() + "; " + again.error());
  }
  log_backend("tray.icon_file.fallback",
              "reason=" + log_field(written.error()) + " path=" + log_field(fallback.light_icon()));
  return fallback;
}

class AppIndicatorTray final : public TrayItem {
 public:
  AppIndicatorTray(TrayActions actions, IconTheme icons)
      : actions_(std::move(actions)), icons_(std::move(icons)) {}
  ~AppIndicatorTray() override {
    if (indicator_ != nullptr) {
      g_signal_handlers_disconnect_by_data(indicator_, this);
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
    }
    if (menu_ != nullptr) {
      gtk_widget_destroy(GTK_WIDGET(menu_));
      g_object_unref(menu_);
    }
    if (!icons_.private_folder.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(icons_.private_folder, ec);
    }
  }
  AppIndicatorTray(const AppIndicatorTray&) = delete;
  AppIndicatorTray& operator=(const AppIndicatorTray&) = delete;

  Status build() {
    menu_ = GTK_MENU(g_object_ref_sink(gtk_menu_new()));
    GtkWidget* home = add_item("home", kTrayOpenHomeLabel.data(), &TrayActions::open_home);
    add_separator();
    add_item("annotate", kTrayNewAnnotationLabel.data(), &TrayActions::annotate);
    add_item("sessions", kTraySessionsLabel.data(), &TrayActions::sessions);
    add_separator();
    add_item("quit", kTrayQuitLabel.data(), &TrayActions::quit);
    gtk_widget_show_all(GTK_WIDGET(menu_));

    // The library's fallback for desktops without a status notifier host adds the theme path to
    // GTK's icon theme by scanning the search path past its end when the path is not in it yet
    // (its loop tests `i < n || path[i] == NULL`), which a sanitizer build turns into a crash.
    // With the path already there the scan stops at it; keep this until Debian ships the
    // corrected loop.
    const std::string theme_folder = icons_.folder.string();
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), theme_folder.c_str());

    // That fallback (an XEmbed tray icon) recolours symbolic icons in the GTK theme's text
    // colour, whatever the tray's colour, and prefers the name's "-panel" variant: it is given
    // the light glyph's file until a status notifier host takes the item.
    const std::string light_icon = icons_.light_icon();
    indicator_ = app_indicator_new_with_path(kIndicatorId, light_icon.c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             theme_folder.c_str());
    if (indicator_ == nullptr) return make_error("the tray item could not be created");
    app_indicator_set_icon_full(indicator_, light_icon.c_str(), kTooltip);
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(+[](AppIndicator* indicator, gboolean connected, gpointer self) {
                       static_cast<AppIndicatorTray*>(self)->name_icon(indicator, connected);
                     }),
                     this);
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
  // A status notifier host looks the icon up by name in the item's theme folder, where it finds
  // the variant it draws best; the XEmbed fallback gets the light glyph's file.
  void name_icon(AppIndicator* indicator, bool host_connected) {
    const std::string icon = host_connected ? std::string(kIconName) : icons_.light_icon();
    app_indicator_set_icon_full(indicator, icon.c_str(), kTooltip);
  }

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
  IconTheme icons_;
  GtkMenu* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<TrayItem>> create_tray_item(TrayActions actions) {
  const std::span<const std::uint8_t> embedded(
      pinlo_tray_icon_png, static_cast<std::size_t>(pinlo_tray_icon_png_end - pinlo_tray_icon_png));
  Result<RgbaImage> icon = decode_tray_icon(embedded);
  if (!icon) return Error{icon.error()};
  Result<IconTheme> icons = place_icon_theme(icon.value());
  if (!icons) return make_error("Failed to set up the tray icon: " + icons.error());
  auto tray = std::make_unique<AppIndicatorTray>(std::move(actions), std::move(icons).value());
  if (Status built = tray->build(); !built) return Error{built.error()};
  return std::unique_ptr<TrayItem>(std::move(tray));
}

}  // namespace pinlo
