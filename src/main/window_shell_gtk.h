#pragma once

// The GTK window shell: the main and overlay windows with their web views and web context, the
// window operations the core asks for, event delivery to the pages, and the overlay's surface
// (a compositor layer where the compositor offers one, a fullscreen top-level otherwise).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/command_bridge.h"
#include "shell/gtk_ptr.h"
#include "shell/web_bridge_gtk.h"
#include "shell/window_shell.h"

namespace pinlo {

class GtkWindowShell final : public WindowShell {
 public:
  // Call on the main thread: GTK is touched there only, and calls from other threads wait for it.
  explicit GtkWindowShell(GtkApplication* app);
  GtkWindowShell(const GtkWindowShell&) = delete;
  GtkWindowShell& operator=(const GtkWindowShell&) = delete;

  // Called from "startup": the web context and both windows, hidden. Pages call `commands`,
  // except for the operations on their own window; `executor` runs those.
  void build(const CommandBridge& commands, CommandExecutor& executor);

  bool window_exists(std::string_view label) override;
  std::optional<bool> is_visible(std::string_view label) override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status unminimize(std::string_view label) override;
  Status set_focus(std::string_view label) override;
  Status set_size(std::string_view label, unsigned width, unsigned height) override;
  Status set_resizable(std::string_view label, bool resizable) override;
  Status center(std::string_view label) override;
  std::optional<WindowGeometry> geometry(std::string_view label) override;
  Status set_position(std::string_view label, double x, double y) override;
  Status cover_monitor(std::string_view label, const MonitorInfo& monitor) override;
  bool screen_composited() override;
  bool fade_out(std::string_view label) override;
  void fade_in(std::string_view label) override;
  void overlay_frame_drawn() override;
  std::optional<MonitorInfo> current_monitor(std::string_view label) override;
  std::optional<MonitorInfo> primary_monitor() override;
  std::optional<MonitorInfo> pointer_monitor() override;
  void activate_application() override;
  Status main_window() override;
  Status emit(std::string_view event, const Json& payload) override;
  void post_to_main(std::function<void()> task) override;
  void quit(int status) override;

  // The status quit() was asked to end the process with.
  int exit_status() const { return exit_status_; }

  // A user request that reached us without passing through our windows (the shortcut, the tray,
  // another launch): windows shown in answer present themselves with its X server time.
  void note_user_time(std::uint32_t event_time) { user_time_ = event_time; }
  // The same, for a request that brings no time of its own: dated by the X server's clock now.
  void note_outside_request();

  // The window a dialog should stay above: the visible overlay or main window, or none.
  GtkWindow* dialog_parent();
  // A view for an outside page: same web context, its own user-content manager with no message
  // handler, and none of the app views' navigation limits.
  WebKitWebView* new_outside_view();
  // Puts the overlay below ordinary windows while a dialog is up, and back; only an overlay on a
  // compositor layer needs it. Safe from any thread.
  void lower_layer_overlay(bool lowered);

 private:
  struct AppWindow {
    GtkWindow* window = nullptr;  // owned by GTK; cleared on destroy
    WebKitWebView* view = nullptr;
    // Events sent before the page's document exists wait here: a link that starts the
    // application arrives before the main page can listen.
    bool loaded = false;
    std::vector<std::string> pending_events;
    // The content size last asked for, until the window manager has applied it: a mapped window
    // reports its old size meanwhile, and centring right after a resize must use the new one.
    int requested_width = 0;
    int requested_height = 0;
  };

  AppWindow* find(std::string_view label);
  template <class Operation>
  Status with_window(std::string_view label, Operation operation);
  template <class Operation>
  auto on_main_thread(Operation operation) -> decltype(operation());

  std::optional<bool> visible_now(std::string_view label);
  std::optional<MonitorInfo> monitor_of(std::string_view label);
  void activate_now();
  Status main_window_now();
  bool on_layer(GtkWindow* window) const;

  WebKitWebView* new_app_view(WebKitWebView* related, const char* label);
  void watch_configure(GtkWindow* window);
  void build_main_window(bool configured);
  void build_overlay_window();

  static void deliver(const AppWindow& window, const std::string& dispatch);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer label);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data);

  GtkApplication* app_;
  std::thread::id main_thread_;
  // Built with the windows: the tables of operations each page may call on its own window.
  std::optional<CommandBridge> main_window_commands_;
  std::optional<CommandBridge> overlay_window_commands_;
  std::optional<WebBridge> bridge_;
  GObjectPtr<WebKitWebContext> context_;
  bool automation_ = false;
  AppWindow main_;
  AppWindow overlay_;
  bool overlay_layer_ = false;  // whether the overlay lies on a compositor layer (Wayland)
  // The overlay's unseen first frame at start, until its page has drawn (X11).
  bool overlay_preparing_ = false;
  bool overlay_prepared_ = false;
  bool overlay_prepare_pixel_ = false;
  guint overlay_prepare_timer_ = 0;
  void prepare_overlay_frame();
  void end_overlay_prepare(std::string_view reason);
  // X server time of the latest user request that reached us without passing through our windows
  // (the shortcut, the tray); windows shown in answer present themselves with it.
  std::uint32_t user_time_ = 0;
  int exit_status_ = 0;
};

}  // namespace pinlo
