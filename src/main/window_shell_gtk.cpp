// The GTK window shell: the two app windows and their web views, the window operations on them,
// events to the pages, and the overlay's surface.
#include "main/window_shell_gtk.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/app_paths.h"
#include "base/session_log.h"
#include "capture/overlay_still.h"
#include "capture/screenshot_store.h"
#include "main/window_commands.h"
#include "shell/asset_scheme_gtk.h"
#include "shell/display_backend.h"
#include "shell/layer_surface.h"
#include "shell/screen_monitors.h"
#include "shell/window_present.h"

namespace pinlo {
namespace {

constexpr const char* kProductName = "Pinlo";

void run_posted_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  (*task)();
}

void delete_posted_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

GdkMonitor* gdk_monitor_of(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window != nullptr) return gdk_display_get_monitor_at_window(display, gdk_window);
  int x = 0;
  int y = 0;
  gtk_window_get_position(window, &x, &y);
  return gdk_display_get_monitor_at_point(display, x, y);
}

std::optional<MonitorInfo> primary_monitor_now() {
  const std::vector<MonitorInfo> monitors = screen_monitors(gdk_display_get_default());
  if (monitors.empty()) return std::nullopt;
  return monitors.front();  // the primary one first
}

// How long the compositor has to show the probe window below.
constexpr auto kProbeWait = std::chrono::milliseconds(500);

// A Wayland client learns where the pointer is only over its own surfaces, but a compositor opens
// a new window on the monitor the person works on (GNOME's: the one under the pointer). Where the
// overlay is an ordinary fullscreen window, a transparent window of one point, shown for a moment,
// tells which monitor that is: the one its surface entered once the compositor drew it.
std::optional<MonitorInfo> monitor_of_new_window(GdkDisplay* display) {
  if (gdk_display_get_n_monitors(display) < 2) return primary_monitor_now();
  GtkWidget* probe = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(probe);
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_accept_focus(window, FALSE);
  gtk_window_set_focus_on_map(window, FALSE);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_default_size(window, 1, 1);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(probe))) {
    gtk_widget_set_visual(probe, visual);
  }
  gtk_widget_set_app_paintable(probe, TRUE);
  int frames = 0;
  g_signal_connect(probe, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, gpointer data) {
                     cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
                     cairo_paint(cr);
                     // A second frame comes once the compositor has shown the first, and has
                     // told the surface which monitor it entered before that.
                     if (++*static_cast<int*>(data) == 1) gtk_widget_queue_draw(widget);
                     return TRUE;
                   }),
                   &frames);
  bool timed_out = false;
  const guint timeout = g_timeout_add(
      static_cast<guint>(kProbeWait.count()),
      +[](gpointer data) {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  gtk_widget_show(probe);
  while (frames < 2 && !timed_out) g_main_context_iteration(nullptr, TRUE);
  if (!timed_out) g_source_remove(timeout);
  std::optional<MonitorInfo> found;
  if (frames >= 2) {
    gdk_display_sync(display);
    if (GdkMonitor* monitor = gdk_monitor_of(window)) found = toolkit_monitor_info(monitor);
  }
  log_backend("overlay.monitor_probe",
              "frames=" + std::to_string(frames) + " found=" + (found ? "true" : "false") +
                  (found ? " x=" + std::to_string(found->x) +
                               " scale=" + std::to_string(static_cast<int>(found->scale))
                         : ""));
  gtk_widget_destroy(probe);
  return found ? found : primary_monitor_now();
}

}  // namespace

GtkWindowShell::GtkWindowShell(GtkApplication* app)
    : app_(app), main_thread_(std::this_thread::get_id()) {}

void GtkWindowShell::build(const CommandBridge& commands, CommandExecutor& executor) {
  main_window_commands_.emplace(build_window_command_table(*this, std::string(kMainWindow)),
                                executor);
  overlay_window_commands_.emplace(build_window_command_table(*this, std::string(kOverlayWindow)),
                                   executor);
  bridge_.emplace(commands, [this](std::string_view event, const Json& payload) {
    (void)emit(event, payload);
  });
  automation_ = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  const std::string data_dir = (pinlo_root_dir() / "webview").string();
  const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/pinlo/webview";
  GObjectPtr<WebKitWebsiteDataManager> data_manager(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  context_.reset(webkit_web_context_new_with_website_data_manager(data_manager.get()));
  register_asset_scheme(
      context_.get(),
      [](std::string_view path) -> Result<LocalImage> {
        Result<ScreenshotFile> file = read_screenshot_file(path);
        if (!file) return make_error(file.error());
        return LocalImage{std::move(file.value().bytes), std::move(file.value().mime_type)};
      },
      [](std::string_view key) -> std::optional<SharedImage> {
        std::shared_ptr<const PngBytes> png = find_overlay_still(key);
        if (!png) return std::nullopt;
        return SharedImage{png, png->bytes()};
      });
  if (automation_) {
    webkit_web_context_set_automation_allowed(context_.get(), TRUE);
    g_signal_connect(context_.get(), "automation-started", G_CALLBACK(on_automation_started), this);
  }
  build_main_window(/*configured=*/true);
  build_overlay_window();
}

GtkWindowShell::AppWindow* GtkWindowShell::find(std::string_view label) {
  AppWindow* window = label == kMainWindow ? &main_ : label == kOverlayWindow ? &overlay_ : nullptr;
  return window != nullptr && window->window != nullptr ? window : nullptr;
}

template <class Operation>
Status GtkWindowShell::with_window(std::string_view label, Operation operation) {
  return on_main_thread([&]() -> Status {
    AppWindow* window = find(label);
    if (window == nullptr) return make_error("window not found: " + std::string(label));
    operation(window->window);
    return ok_status();
  });
}

// GTK may only be touched on the main thread; callers on workers (the capture commands bring
// the overlay back from there) wait for the main loop to run the operation.
template <class Operation>
auto GtkWindowShell::on_main_thread(Operation operation) -> decltype(operation()) {
  using Value = decltype(operation());
  if (std::this_thread::get_id() == main_thread_) return operation();
  std::promise<Value> done;
  std::future<Value> answer = done.get_future();
  post_to_main([&] {
    if constexpr (std::is_void_v<Value>) {
      operation();
      done.set_value();
    } else {
      done.set_value(operation());
    }
  });
  return answer.get();
}

bool GtkWindowShell::window_exists(std::string_view label) {
  return on_main_thread([&] { return find(label) != nullptr; });
}

std::optional<bool> GtkWindowShell::is_visible(std::string_view label) {
  return on_main_thread([&] { return visible_now(label); });
}

std::optional<bool> GtkWindowShell::visible_now(std::string_view label) {
  AppWindow* window = find(label);
  if (window == nullptr) return std::nullopt;
  // Mapped outside the screen for its first frame, it is not shown to anyone.
  if (window == &overlay_ && overlay_preparing_) return false;
  return gtk_widget_get_visible(GTK_WIDGET(window->window)) != FALSE;
}

// Both windows take the keyboard when shown; a surface on a compositor layer takes it by itself.
Status GtkWindowShell::show(std::string_view label) {
  return with_window(label, [this](GtkWindow* window) {
    if (window == overlay_.window) end_overlay_prepare("shown");
    if (on_layer(window)) {
      gtk_widget_show(GTK_WIDGET(window));
      return;
    }
    present_window(window, user_time_);
  });
}

Status GtkWindowShell::hide(std::string_view label) {
  return with_window(label, [this](GtkWindow* window) {
    if (window == overlay_.window) end_overlay_prepare("hidden");
    gtk_widget_hide(GTK_WIDGET(window));
  });
}

Status GtkWindowShell::unminimize(std::string_view label) {
  return with_window(label, [](GtkWindow* window) { gtk_window_deiconify(window); });
}

Status GtkWindowShell::set_focus(std::string_view label) {
  return with_window(label, [this](GtkWindow* window) {
    if (!on_layer(window)) present_window(window, user_time_);
  });
}

Status GtkWindowShell::set_size(std::string_view label, unsigned width, unsigned height) {
  return with_window(label, [&](GtkWindow* window) {
    // A window that is not resizable keeps its default size, so set both.
    gtk_window_set_default_size(window, static_cast<int>(width), static_cast<int>(height));
    gtk_window_resize(window, static_cast<int>(width), static_cast<int>(height));
    AppWindow* app_window = find(label);
    app_window->requested_width = static_cast<int>(width);
    app_window->requested_height = static_cast<int>(height);
  });
}

Status GtkWindowShell::set_resizable(std::string_view label, bool resizable) {
  return with_window(label, [this, resizable](GtkWindow* window) {
    if (on_layer(window)) return;
    gtk_window_set_resizable(window, resizable ? TRUE : FALSE);
  });
}

Status GtkWindowShell::center(std::string_view label) {
  return on_main_thread([&]() -> Status {
    AppWindow* app_window = find(label);
    if (app_window == nullptr) return make_error("window not found: " + std::string(label));
    GtkWindow* window = app_window->window;
    GdkMonitor* monitor = gdk_monitor_of(window);
    if (monitor == nullptr) return make_error("no monitor to centre the window on");
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    if (app_window->requested_width > 0) {
      width = app_window->requested_width;
      height = app_window->requested_height;
    }
    // The frame the window manager adds is part of what is centred.
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk_window != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window))) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk_window, &frame);
      width += std::max(0, frame.width - gdk_window_get_width(gdk_window));
      height += std::max(0, frame.height - gdk_window_get_height(gdk_window));
    }
    gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    return ok_status();
  });
}

std::optional<WindowGeometry> GtkWindowShell::geometry(std::string_view label) {
  return on_main_thread([&]() -> std::optional<WindowGeometry> {
    AppWindow* app_window = find(label);
    if (app_window == nullptr) return std::nullopt;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    gtk_window_get_position(app_window->window, &x, &y);
    gtk_window_get_size(app_window->window, &width, &height);
    return WindowGeometry{static_cast<double>(x), static_cast<double>(y),
                          static_cast<unsigned>(std::max(0, width)),
                          static_cast<unsigned>(std::max(0, height))};
  });
}

Status GtkWindowShell::set_position(std::string_view label, double x, double y) {
  return with_window(label, [&](GtkWindow* window) {
    gtk_window_move(window, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
  });
}

Status GtkWindowShell::cover_monitor(std::string_view label, const MonitorInfo& monitor) {
  return with_window(label, [&](GtkWindow* window) {
    // On a compositor layer the surface covers an output by itself, and the compositor, which
    // alone knows where the pointer is, chooses the output: the one the person is working on.
    if (on_layer(window)) {
      set_layer_surface_monitor(window, nullptr);
      return;
    }
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    const double scale = monitor.scale > 0 ? monitor.scale : 1.0;
    const GdkRectangle wanted{static_cast<int>(std::lround(monitor.x / scale)),
                              static_cast<int>(std::lround(monitor.y / scale)),
                              static_cast<int>(std::lround(monitor.width / scale)),
                              static_cast<int>(std::lround(monitor.height / scale))};
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkRectangle geometry{};
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &geometry);
      if (gdk_rectangle_equal(&geometry, &wanted) != FALSE) {
        gtk_window_fullscreen_on_monitor(window, gtk_widget_get_screen(GTK_WIDGET(window)), i);
        return;
      }
    }
    // A monitor the toolkit does not list: the window already lies on it, and the window
    // manager makes it fullscreen on the monitor that holds it.
    gtk_window_fullscreen(window);
  });
}

bool GtkWindowShell::screen_composited() {
  // Where the overlay is no compositor layer it is a fullscreen window, and a Wayland compositor
  // may fill what lies behind one with black (GNOME's does): nothing shows through it there.
  if (display_backend() == DisplayBackend::Wayland && !overlay_layer_) return false;
  return on_main_thread([] {
    GdkScreen* screen = gdk_screen_get_default();
    return screen != nullptr && gdk_screen_is_composited(screen) != FALSE;
  });
}

bool GtkWindowShell::fade_out(std::string_view label) {
  return on_main_thread([&] {
    AppWindow* app_window = find(label);
    GdkScreen* screen = gdk_screen_get_default();
    if (app_window == nullptr || screen == nullptr || !gdk_screen_is_composited(screen) ||
        !gtk_widget_get_mapped(GTK_WIDGET(app_window->window))) {
      return false;
    }
    // Wayland has no window opacity a compositor applies: the page would paint itself
    // transparent, which is the repaint this saves.
    if (display_backend() == DisplayBackend::Wayland) return false;
    // A toplevel's opacity is the compositor's window opacity property: no repaint of the page.
    gtk_widget_set_opacity(GTK_WIDGET(app_window->window), 0.0);
    gdk_display_flush(gdk_screen_get_display(screen));
    return true;
  });
}

void GtkWindowShell::fade_in(std::string_view label) {
  on_main_thread([&] {
    AppWindow* app_window = find(label);
    if (app_window == nullptr) return;
    gtk_widget_set_opacity(GTK_WIDGET(app_window->window), 1.0);
    gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(app_window->window)));
  });
}

std::optional<MonitorInfo> GtkWindowShell::current_monitor(std::string_view label) {
  return on_main_thread([&] { return monitor_of(label); });
}

std::optional<MonitorInfo> GtkWindowShell::monitor_of(std::string_view label) {
  AppWindow* window = find(label);
  if (window == nullptr) return std::nullopt;
  GtkWidget* widget = GTK_WIDGET(window->window);
  GdkDisplay* display = gtk_widget_get_display(widget);
  // Wayland tells a client which output its surface is on, not where the surface lies.
  if (display_backend() != DisplayBackend::X11) {
    GdkMonitor* monitor = gdk_monitor_of(window->window);
    if (monitor == nullptr) return std::nullopt;
    return toolkit_monitor_info(monitor);
  }
  // The monitor holding the window's centre, among every monitor the server has.
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  gtk_window_get_position(window->window, &x, &y);
  gtk_window_get_size(window->window, &width, &height);
  const int scale = gtk_widget_get_scale_factor(widget);
  return screen_monitor_at(display, (x + width / 2) * scale, (y + height / 2) * scale);
}

std::optional<MonitorInfo> GtkWindowShell::pointer_monitor() {
  return on_main_thread([this]() -> std::optional<MonitorInfo> {
    GdkDisplay* display = gdk_display_get_default();
    if (display_backend() == DisplayBackend::Wayland && !overlay_layer_) {
      return monitor_of_new_window(display);
    }
    return monitor_under_pointer(display);
  });
}

std::optional<MonitorInfo> GtkWindowShell::primary_monitor() {
  return on_main_thread([] { return primary_monitor_now(); });
}

void GtkWindowShell::activate_application() {
  on_main_thread([this] { activate_now(); });
}

void GtkWindowShell::activate_now() {
  if (main_.window != nullptr && gtk_widget_get_visible(GTK_WIDGET(main_.window))) {
    gtk_window_present(main_.window);
  }
}

Status GtkWindowShell::main_window() {
  return on_main_thread([this] { return main_window_now(); });
}

Status GtkWindowShell::main_window_now() {
  if (main_.window != nullptr) return ok_status();
  log_backend("main.recreate.start", "label=main");
  build_main_window(/*configured=*/false);
  if (main_.window == nullptr) {
    log_backend("main.recreate.failed", "the main window could not be created");
    return make_error("the main window could not be created");
  }
  return ok_status();
}

Status GtkWindowShell::emit(std::string_view event, const Json& payload) {
  auto script = std::make_shared<std::string>(event_dispatch_script(event, payload));
  post_to_main([this, script] {
    for (AppWindow* window : {&main_, &overlay_}) {
      if (window->view == nullptr) continue;
      if (!window->loaded) {
        window->pending_events.push_back(*script);
        continue;
      }
      deliver(*window, *script);
    }
  });
  return ok_status();
}

// Runs an event's dispatch in the page once its modules have run and its listeners exist, in
// the order the events were sent.
void GtkWindowShell::deliver(const AppWindow& window, const std::string& dispatch) {
  if (!is_app_uri(webkit_web_view_get_uri(window.view))) return;
  const std::string script = "(() => { const fire = () => { " + dispatch +
                             " }; if (document.readyState === 'complete') fire(); "
                             "else window.addEventListener('load', fire, { once: true }); })();";
  webkit_web_view_evaluate_javascript(window.view, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void GtkWindowShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event,
                                     gpointer data) {
  auto* self = static_cast<GtkWindowShell*>(data);
  AppWindow* window = view == self->main_.view      ? &self->main_
                      : view == self->overlay_.view ? &self->overlay_
                                                    : nullptr;
  if (window == nullptr) return;
  if (window == &self->overlay_ && load_event == WEBKIT_LOAD_FINISHED)
    self->prepare_overlay_frame();
  // Until the new document exists, a script would run in the one being replaced.
  if (load_event == WEBKIT_LOAD_STARTED) window->loaded = false;
  if (load_event != WEBKIT_LOAD_COMMITTED) return;
  window->loaded = true;
  std::vector<std::string> pending = std::move(window->pending_events);
  window->pending_events.clear();
  for (const std::string& script : pending) deliver(*window, script);
}

void GtkWindowShell::post_to_main(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, G_SOURCE_FUNC(+[](gpointer data) -> gboolean {
                    run_posted_task(data);
                    return G_SOURCE_REMOVE;
                  }),
                  new std::function<void()>(std::move(task)), delete_posted_task);
}

void GtkWindowShell::quit(int status) {
  exit_status_ = status;
  g_application_quit(G_APPLICATION(app_));
}

// A tray item is clicked in the tray host's process, and another launch is another process, so
// no input event reaches us: the request is dated by the X server's clock as it is handled.
void GtkWindowShell::note_outside_request() {
  GtkWindow* window = main_.window != nullptr ? main_.window : overlay_.window;
  if (window != nullptr) user_time_ = current_server_time(window);
}

// A surface on a compositor layer is no top-level a dialog can belong to.
GtkWindow* GtkWindowShell::dialog_parent() {
  for (AppWindow* window : {&overlay_, &main_}) {
    if (window == &overlay_ && overlay_layer_) continue;
    if (window->window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window->window))) {
      return window->window;
    }
  }
  return nullptr;
}

WebKitWebView* GtkWindowShell::new_app_view(WebKitWebView* related, const char* label) {
  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  auto* view = static_cast<GObject*>(
      related != nullptr
          // A related view shares the first view's web process and its automation.
          ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                         content.get(), nullptr)
          : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                         "user-content-manager", content.get(), "is-controlled-by-automation",
                         automation_, nullptr));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), const_cast<char*>(label));
  return WEBKIT_WEB_VIEW(view);
}

WebKitWebView* GtkWindowShell::new_outside_view() {
  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                      "user-content-manager", content.get(),
                                      "is-controlled-by-automation", automation_, nullptr));
}

// Forgets a size request once the window has taken it.
void GtkWindowShell::watch_configure(GtkWindow* window) {
  g_signal_connect(window, "configure-event",
                   G_CALLBACK(+[](GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
                     auto* self = static_cast<GtkWindowShell*>(data);
                     for (AppWindow* app_window : {&self->main_, &self->overlay_}) {
                       if (GTK_WIDGET(app_window->window) == widget &&
                           event->width == app_window->requested_width &&
                           event->height == app_window->requested_height) {
                         app_window->requested_width = 0;
                         app_window->requested_height = 0;
                       }
                     }
                     return FALSE;
                   }),
                   this);
}

void GtkWindowShell::build_main_window(bool configured) {
  WebKitWebView* view = new_app_view(overlay_.view, "main");
  bridge_->attach(view, std::string(kMainWindow), &*main_window_commands_);
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_application(window, app_);
  gtk_window_set_title(window, "Pinlo");
  gtk_window_set_default_size(window, 1280, 880);
  if (configured) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<GtkWindowShell*>(data);
                     self->main_ = AppWindow{};
                   }),
                   this);
  // window.close() from the page, or a driver closing the window, closes it like its close
  // button would; main_window() builds it again when it is next needed.
  g_signal_connect_object(view, "close", G_CALLBACK(gtk_widget_destroy), window, G_CONNECT_SWAPPED);
  watch_configure(window);
  main_ = AppWindow{window, view, false, {}};
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  webkit_web_view_load_uri(view, kMainPageUri);
}

// The overlay's size before it first covers a monitor.
constexpr int kOverlayDefaultWidth = 1440;
constexpr int kOverlayDefaultHeight = 900;

void GtkWindowShell::build_overlay_window() {
  WebKitWebView* view = new_app_view(main_.view, "overlay");
  bridge_->attach(view, std::string(kOverlayWindow), &*overlay_window_commands_);
  const GdkRGBA transparent{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &transparent);
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_application(window, app_);
  gtk_window_set_title(window, "Pinlo Annotation");
  overlay_layer_ = make_overlay_layer_surface(window);
  log_backend("overlay.surface", overlay_layer_ ? "kind=layer_shell" : "kind=toplevel");
  gtk_window_set_default_size(window, kOverlayDefaultWidth, kOverlayDefaultHeight);
  gtk_window_move(window, 0, 0);
  // On a compositor layer the compositor sizes the surface to its output, which a window of a
  // fixed size would refuse.
  gtk_window_set_resizable(window, overlay_layer_ ? TRUE : FALSE);
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
    gtk_widget_set_visual(GTK_WIDGET(window), visual);
  }
  gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<GtkWindowShell*>(data)->overlay_ = AppWindow{};
                   }),
                   this);
  watch_configure(window);
  overlay_ = AppWindow{window, view, false, {}};
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  webkit_web_view_load_uri(view, kOverlayPageUri);
}

// The overlay's first show waited 2-4 s for its first frame (WebKit sets up a view's rendering
// when it first becomes visible); later shows took 0.2-0.5 s. That set-up is done at start on a
// frame nobody sees: the window mapped as an override-redirect window (no window manager places it
// or gives it the keyboard) that takes no pointer input, and unmapped once its page has drawn, or
// after kOverlayPrepareLimitMs. Where a compositor draws windows it is fully transparent; without
// one every mapped window shows, so there it is shaped to one pixel in the monitor's bottom-right
// corner. A window outside the screen, or shaped to nothing, counts as hidden to WebKit and draws
// nothing.
constexpr guint kOverlayPrepareLimitMs = 6000;

void GtkWindowShell::prepare_overlay_frame() {
  GdkScreen* screen = gdk_screen_get_default();
  if (overlay_prepared_ || overlay_layer_ || display_backend() != DisplayBackend::X11 ||
      screen == nullptr || overlay_.window == nullptr ||
      gtk_widget_get_visible(GTK_WIDGET(overlay_.window))) {
    return;
  }
  overlay_prepared_ = true;
  const bool composited = gdk_screen_is_composited(screen) != FALSE;
  GtkWidget* widget = GTK_WIDGET(overlay_.window);
  gtk_widget_realize(widget);
  GdkWindow* surface = gtk_widget_get_window(widget);
  if (surface == nullptr) return;
  gdk_window_set_override_redirect(surface, TRUE);
  cairo_region_t* nothing = cairo_region_create();
  gdk_window_input_shape_combine_region(surface, nothing, 0, 0);
  cairo_region_destroy(nothing);
  // At the size of the monitor it will most likely cover, where it draws what a show then draws.
  GdkDisplay* display = gdk_screen_get_display(screen);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{0, 0, kOverlayDefaultWidth, kOverlayDefaultHeight};
  if (monitor != nullptr) gdk_monitor_get_geometry(monitor, &area);
  gtk_window_set_resizable(overlay_.window, TRUE);
  gtk_window_resize(overlay_.window, area.width, area.height);
  gtk_window_move(overlay_.window, area.x, area.y);
  if (composited) {
    gtk_widget_set_opacity(widget, 0.0);
  } else {
    overlay_prepare_pixel_ = true;
    const cairo_rectangle_int_t corner{area.width - 1, area.height - 1, 1, 1};
    cairo_region_t* pixel = cairo_region_create_rectangle(&corner);
    gdk_window_shape_combine_region(surface, pixel, 0, 0);
    cairo_region_destroy(pixel);
  }
  overlay_preparing_ = true;
  gtk_widget_show(widget);
  overlay_prepare_timer_ = g_timeout_add(
      kOverlayPrepareLimitMs,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<GtkWindowShell*>(data);
        self->overlay_prepare_timer_ = 0;
        self->end_overlay_prepare("limit");
        return G_SOURCE_REMOVE;
      },
      this);
  log_backend("overlay.prepare_frame.start", composited ? "transparent=true" : "pixel=true");
}

void GtkWindowShell::end_overlay_prepare(std::string_view reason) {
  if (!overlay_preparing_) return;
  overlay_preparing_ = false;
  if (overlay_prepare_timer_ != 0) g_source_remove(overlay_prepare_timer_);
  overlay_prepare_timer_ = 0;
  if (overlay_.window == nullptr) return;
  GtkWidget* widget = GTK_WIDGET(overlay_.window);
  gtk_widget_hide(widget);
  if (GdkWindow* surface = gtk_widget_get_window(widget)) {
    gdk_window_set_override_redirect(surface, FALSE);
    gdk_window_input_shape_combine_region(surface, nullptr, 0, 0);
  }
  gtk_widget_set_opacity(widget, 1.0);
  if (overlay_prepare_pixel_) {
    overlay_prepare_pixel_ = false;
    if (GdkWindow* surface = gtk_widget_get_window(widget)) {
      gdk_window_shape_combine_region(surface, nullptr, 0, 0);
    }
  }
  gtk_window_resize(overlay_.window, kOverlayDefaultWidth, kOverlayDefaultHeight);
  gtk_window_move(overlay_.window, 0, 0);
  gtk_window_set_resizable(overlay_.window, FALSE);
  // A show or hide that ends it writes its own lines, in a sequence of their own.
  if (reason == "drawn" || reason == "limit") {
    log_backend("overlay.prepare_frame.end", "reason=" + std::string(reason));
  }
}

void GtkWindowShell::overlay_frame_drawn() {
  on_main_thread([this] { end_overlay_prepare("drawn"); });
}

// Whether `window` is the overlay on a compositor layer, which the compositor places on its
// output and gives the keyboard.
bool GtkWindowShell::on_layer(GtkWindow* window) const {
  return overlay_layer_ && window == overlay_.window;
}

void GtkWindowShell::lower_layer_overlay(bool lowered) {
  if (!overlay_layer_ || overlay_.window == nullptr) return;
  on_main_thread([&] { lower_layer_surface(overlay_.window, lowered); });
}

// App views stay on our pages: any other address is refused, and a web address the user
// followed opens in the browser instead.
gboolean GtkWindowShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer label) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  const std::string_view address = uri != nullptr ? uri : "";
  if (webkit_navigation_action_is_user_gesture(action) &&
      (address.starts_with("https://") || address.starts_with("http://"))) {
    g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  }
  log_backend("main.navigation.refused", std::string("label=") + static_cast<const char*>(label) +
                                             " url_chars=" + std::to_string(address.size()));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkWindowShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                           gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kProductName);
  webkit_application_info_set_version(info, 0, 0, 1);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                     auto* shell = static_cast<GtkWindowShell*>(self);
                     (void)shell->main_window();
                     return shell->main_.view;
                   }),
                   data);
}

}  // namespace pinlo
