#include "main/window_orchestration.h"

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/app_flags.h"
#include "base/command_bridge.h"
#include "base/session_log.h"
#include "base/text.h"
#include "capture/capture_commands.h"
#include "capture/overlay_still.h"
#include "capture/primary_capture.h"
#include "capture/screen_recording.h"
#include "main/command_table.h"
#include "shell/screen_recording_permission.h"
#include "shell/window_shell.h"

namespace pinlo {
namespace {

using namespace std::string_literals;

// Windows the main window covered repaint a moment after it unmaps (as before a capture).
constexpr auto kStillSettle = std::chrono::milliseconds(180);
// The overlay shows on its still once the page has it on screen, or after this at the latest.
constexpr auto kStillShowFallback = std::chrono::milliseconds(1500);

// How long suspend and resume give the window system before they answer.
constexpr auto kSuspendSettle = std::chrono::milliseconds(120);
constexpr auto kResumeSettle = std::chrono::milliseconds(48);

constexpr std::array<std::string_view, 5> kLaunchTextKeys{
    "targetSessionId", "newSessionName", "newSessionAbout", "localFolder", "githubRepo"};

std::string boolean(bool value) { return value ? "true" : "false"; }

std::string visibility(const std::optional<bool>& visible) {
  return visible ? "Some(" + boolean(*visible) + ")" : "None";
}

std::string overlay_visibility(WindowShell& windows) {
  return visibility(windows.is_visible(kOverlayWindow));
}

struct OverlayBounds {
  unsigned width = 0;
  unsigned height = 0;
  double x = 0;
  double y = 0;
};

unsigned logical_length(unsigned physical, double scale) {
  const double rounded = std::round(static_cast<double>(physical) / scale);
  return rounded <= 0 ? 0U : static_cast<unsigned>(rounded);
}

Status show_main_with_event(WindowShell& windows, std::string_view key_prefix,
                            std::string_view event) {
  const std::string prefix(key_prefix);
  log_backend(prefix + ".start",
              "main_visible_before=" + visibility(windows.is_visible(kMainWindow)));
  windows.activate_application();
  if (Status ready = windows.main_window(); !ready) return ready;
  (void)windows.unminimize(kMainWindow);
  if (Status shown = windows.show(kMainWindow); !shown) return shown;
  if (Status focused = windows.set_focus(kMainWindow); !focused) return focused;
  if (Status sent = windows.emit(event, Json(nullptr)); !sent) return sent;
  log_backend(prefix + ".success", "emitted="s + std::string(event));
  return ok_status();
}

}  // namespace

std::string format_decimal(double value) {
  std::array<char, 64> buffer{};
  auto [end, error] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (error != std::errc()) return "NaN";
  return std::string(buffer.data(), end);
}

Result<Json> normalize_overlay_launch(const std::optional<Json>& launch) {
  Json record = Json::object();
  for (std::string_view key : kLaunchTextKeys) record[std::string(key)] = nullptr;
  record["skipPicker"] = nullptr;
  if (!launch || launch->is_null()) return record;
  if (!launch->is_object())
    return make_error("invalid type: " + describe_unexpected(*launch) + ", expected a map");
  for (std::string_view key : kLaunchTextKeys) {
    const auto it = launch->find(std::string(key));
    if (it == launch->end() || it->is_null()) continue;
    if (!it->is_string())
      return make_error("invalid type: " + describe_unexpected(*it) + ", expected a string");
    record[std::string(key)] = *it;
  }
  if (const auto it = launch->find("skipPicker"); it != launch->end() && !it->is_null()) {
    if (!it->is_boolean())
      return make_error("invalid type: " + describe_unexpected(*it) + ", expected a boolean");
    record["skipPicker"] = *it;
  }
  return record;
}

void show_overlay_window(WindowShell& windows, std::optional<MonitorInfo> on) {
  if (!windows.window_exists(kOverlayWindow)) return;
  log_backend("overlay.window.found", "label=overlay");

  // The overlay opens where the person is looking: on the monitor under the pointer where the
  // display server tells (X11), else on the monitor that holds it, else on the primary one.
  std::optional<MonitorInfo> monitor = on ? on : windows.pointer_monitor();
  if (!monitor) monitor = windows.current_monitor(kOverlayWindow);
  if (!monitor) monitor = windows.primary_monitor();
  std::optional<OverlayBounds> bounds;
  if (monitor && monitor->scale > 0) {
    const double scale = monitor->scale;
    bounds =
        OverlayBounds{logical_length(monitor->width, scale), logical_length(monitor->height, scale),
                      std::round(monitor->x / scale), std::round(monitor->y / scale)};
    log_backend("overlay.window.bounds",
                "logical_w=" + std::to_string(bounds->width) + " logical_h=" +
                    std::to_string(bounds->height) + " x=" + format_decimal(bounds->x) +
                    " y=" + format_decimal(bounds->y) + " scale=" + format_decimal(scale));
  }

  windows.post_to_main([&windows, bounds, monitor] {
    if (!windows.window_exists(kOverlayWindow)) return;
    windows.activate_application();
    if (bounds) {
      (void)windows.set_size(kOverlayWindow, bounds->width, bounds->height);
      (void)windows.set_position(kOverlayWindow, bounds->x, bounds->y);
    }
    // A keep-above window alone goes below panels and docks with most window managers.
    if (monitor) (void)windows.cover_monitor(kOverlayWindow, *monitor);
    if (Status shown = windows.show(kOverlayWindow); !shown) {
      log_backend("overlay.window.show_failed", shown.error());
      return;
    }
    // Keys (Escape, a note) go to the overlay from the moment it shows.
    (void)windows.set_focus(kOverlayWindow);
  });
}

namespace {

// One request for screen access at a time: a press while the desktop's dialog is up is ignored.
std::atomic<bool> gate_request_pending{false};

}  // namespace

void ask_then_open_overlay(AppServices& services, std::string_view source,
                           const std::optional<Json>& launch) {
  if (gate_request_pending.exchange(true)) {
    log_backend("overlay.trigger.ignored", "screen_access_request_pending=true");
    return;
  }
  services.windows.activate_application();
  // The desktop's dialog may stay up for minutes: the request waits on a worker, and the main
  // loop (tray, actions, the pages) keeps answering meanwhile.
  services.run_in_background([&services, source = std::string(source), launch] {
    const bool allowed = overlay_gate_request(services.permission, source);
    services.windows.post_to_main([&services, source, launch, allowed] {
      gate_request_pending.store(false);
      if (!allowed) {
        overlay_gate_block(services.permission, services.windows, source);
        return;
      }
      open_overlay_after_gate(services, launch);
    });
  });
}

void trigger_overlay(AppServices& services, std::string_view source,
                     const std::optional<Json>& launch) {
  WindowShell& windows = services.windows;
  const std::optional<bool> overlay_visible = windows.is_visible(kOverlayWindow);
  const std::optional<bool> main_visible = windows.is_visible(kMainWindow);
  const bool guard = OVERLAY_HIDDEN_FOR_SCREENSHOT.load();
  log_backend("overlay.trigger.start",
              "source="s + std::string(source) + " overlay_visible=" + visibility(overlay_visible) +
                  " main_visible=" + visibility(main_visible) + " capture_guard=" + boolean(guard));
  if (guard) {
    log_backend("overlay.trigger.ignored", "overlay_hidden_for_screenshot=true");
    return;
  }

  const bool overlay_exists = windows.window_exists(kOverlayWindow);
  if (!overlay_exists) {
    log_backend("overlay.window.missing", "label=overlay");
  } else if (overlay_visible.value_or(false)) {
    log_backend("overlay.trigger.toggle_hide", "overlay_visible=true");
    (void)windows.hide(kOverlayWindow);
    drop_overlay_still();
    return;
  }

  if (!overlay_gate_allows_now(services.permission, source)) {
    ask_then_open_overlay(services, source, launch);
    return;
  }
  open_overlay_after_gate(services, launch);
}

namespace {

// From the still's capture until the overlay shows on it: a press meanwhile is ignored.
std::atomic<bool> opening_on_still{false};
// The prepared show the overlay page has not asked for yet; 0 when none.
std::atomic<std::uint64_t> pending_still_show{0};
std::atomic<std::uint64_t> still_show_serial{0};
// The monitor the pending still was taken of, which the overlay covers when it shows: the
// pointer may have crossed to another one meanwhile.
std::mutex still_monitor_mutex;
std::optional<MonitorInfo> still_monitor;

std::optional<MonitorInfo> take_still_monitor() {
  const std::lock_guard lock(still_monitor_mutex);
  return std::exchange(still_monitor, std::nullopt);
}

// Where nothing shows through the overlay its transparent areas are black: it opens on a still
// picture of the screen taken before it shows. So on X11 without a compositor, and on a Wayland
// compositor without layer surfaces, where the overlay is a fullscreen window and GNOME's fills
// behind a fullscreen window that is not opaque with black.
bool overlay_needs_still(AppServices& services) { return !services.windows.screen_composited(); }

bool show_prepared(WindowShell& windows, std::uint64_t serial, std::string_view by) {
  if (serial == 0 || !pending_still_show.compare_exchange_strong(serial, 0)) return false;
  opening_on_still.store(false);
  log_backend("overlay.still.show", "by="s + std::string(by));
  show_overlay_window(windows, take_still_monitor());
  log_backend("overlay.shown", "awaiting_session_selection");
  return true;
}

// The still is taken on a worker; an event before the launch's carries its key, and the page asks
// for the show (show_prepared_overlay) once the picture is decoded, so that its first frame
// holds it. A page that never asks still gets its overlay after kStillShowFallback.
void open_overlay_on_still(AppServices& services, Json launch, bool main_just_hidden) {
  if (opening_on_still.exchange(true)) {
    log_backend("overlay.trigger.ignored", "still_picture_pending=true");
    return;
  }
  // The still is of the monitor the overlay is about to cover: the one under the pointer.
  std::optional<MonitorInfo> monitor = services.windows.pointer_monitor();
  services.run_in_background([&services, launch = std::move(launch), main_just_hidden,
                              monitor]() mutable {
    if (main_just_hidden) std::this_thread::sleep_for(kStillSettle);
    const auto started = std::chrono::steady_clock::now();
    const CaptureBridgeFunctions& bridge = native_capture_bridge();
    if (bridge.select_monitor != nullptr && monitor && monitor->scale > 0) {
      bridge.select_monitor((monitor->x + monitor->width / 2.0) / monitor->scale,
                            (monitor->y + monitor->height / 2.0) / monitor->scale);
    }
    Result<PngBytes> png = capture_native_png_bytes(bridge);
    const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    std::string key;
    if (png) {
      const std::size_t bytes = png.value().size();
      key = keep_overlay_still(std::move(png).value());
      log_backend("overlay.still.kept", "png_bytes=" + std::to_string(bytes) +
                                            " capture_ms=" + std::to_string(taken.count()));
    } else {
      log_backend("overlay.still.failed", log_field(png.error()));
    }
    bridge.prepare();
    services.windows.post_to_main([&services, launch = std::move(launch), key, monitor]() mutable {
      WindowShell& windows = services.windows;
      if (key.empty()) {
        opening_on_still.store(false);
        (void)windows.emit("overlay-will-show", launch);
        show_overlay_window(windows, monitor);
        log_backend("overlay.shown", "awaiting_session_selection");
        return;
      }
      const std::uint64_t serial = ++still_show_serial;
      {
        const std::lock_guard lock(still_monitor_mutex);
        still_monitor = monitor;
      }
      pending_still_show.store(serial);
      // Before the launch, which stays as it is: the page opens that launch on this picture.
      (void)windows.emit("overlay-still", Json{{"key", key}});
      (void)windows.emit("overlay-will-show", launch);
      services.run_in_background([&services, serial] {
        std::this_thread::sleep_for(kStillShowFallback);
        services.windows.post_to_main(
            [&services, serial] { (void)show_prepared(services.windows, serial, "fallback"); });
      });
    });
  });
}

}  // namespace

void show_prepared_overlay(WindowShell& windows) {
  if (!show_prepared(windows, pending_still_show.load(), "page")) {
    log_backend("overlay.still.show_skipped", "no prepared show pending");
  }
}

void open_overlay_after_gate(AppServices& services, const std::optional<Json>& launch) {
  WindowShell& windows = services.windows;
  bool main_just_hidden = false;
  // A capture made from the overlay must not catch the main window.
  if (!windows.window_exists(kMainWindow)) {
    log_backend("overlay.trigger.main_hide.missing", "label=main");
  } else if (const std::optional<bool> visible = windows.is_visible(kMainWindow); !visible) {
    log_backend("overlay.trigger.main_hide.visibility_failed",
                "the main window's visibility could not be read");
  } else if (!*visible) {
    log_backend("overlay.trigger.main_hide.skipped", "main already hidden");
  } else {
    log_backend("overlay.trigger.main_hide.start", "reason=prevent_capture_hijack");
    if (Status hidden = windows.hide(kMainWindow); hidden) {
      main_just_hidden = true;
      log_backend("overlay.trigger.main_hide.success", "main hidden before overlay show");
    } else {
      log_backend("overlay.trigger.main_hide.failed", hidden.error());
    }
  }

  if (!windows.window_exists(kOverlayWindow)) return;
  // Ready before the first region is placed, while the person picks a session.
  if (services.prepare_element_lookups) services.prepare_element_lookups();
  Result<Json> payload = normalize_overlay_launch(launch);
  Json record = payload ? payload.value() : normalize_overlay_launch(std::nullopt).value();
  if (overlay_needs_still(services)) {
    open_overlay_on_still(services, std::move(record), main_just_hidden);
    return;
  }
  (void)windows.emit("overlay-will-show", record);
  show_overlay_window(windows);
  log_backend("overlay.shown", "awaiting_session_selection");
}

void show_overlay(AppServices& services, const std::optional<Json>& launch) {
  log_backend("overlay.show.requested", "source=frontend");
  trigger_overlay(services, "frontend", launch);
}

void hide_overlay(WindowShell& windows) {
  log_backend("overlay.hide.requested", "overlay_visible_before=" + overlay_visibility(windows));
  if (windows.window_exists(kOverlayWindow)) (void)windows.hide(kOverlayWindow);
  drop_overlay_still();
}

Status suspend_overlay(WindowShell& windows) {
  Status hidden = ok_status();
  run_on_main_and_wait(windows, [&] {
    log_backend("overlay.suspend.start", "reason=idle_or_blur");
    if (!windows.window_exists(kOverlayWindow)) {
      log_backend("overlay.suspend.not_found", "overlay window not found");
    } else if (hidden = windows.hide(kOverlayWindow); !hidden) {
      log_backend("overlay.suspend.failed", hidden.error());
    } else {
      log_backend("overlay.suspend.success", "window hidden");
    }
  });
  if (!hidden) return hidden;
  std::this_thread::sleep_for(kSuspendSettle);
  return ok_status();
}

Status resume_overlay(WindowShell& windows) {
  bool exists = true;
  Status shown = ok_status();
  run_on_main_and_wait(windows, [&] {
    log_backend("overlay.resume.start",
                "overlay_visible_before_show=" + overlay_visibility(windows) +
                    " capture_guard=" + boolean(OVERLAY_HIDDEN_FOR_SCREENSHOT.load()));
    exists = windows.window_exists(kOverlayWindow);
    if (!exists) {
      log_backend("overlay.resume.skip", "overlay window not found");
    } else if (shown = windows.show(kOverlayWindow); !shown) {
      log_backend("overlay.resume.show_failed", shown.error());
    }
  });
  if (!exists || !shown) return shown;
  std::this_thread::sleep_for(kResumeSettle);
  run_on_main_and_wait(windows, [&] {
    log_backend("overlay.resume.success",
                "overlay_visible_after_show=" +
                    boolean(windows.is_visible(kOverlayWindow).value_or(false)));
  });
  return ok_status();
}

Status hide_main_window(WindowShell& windows) {
  log_backend("main.hide.requested",
              "main_visible_before=" + visibility(windows.is_visible(kMainWindow)));
  if (!windows.window_exists(kMainWindow)) {
    log_backend("main.hide.missing", "label=main");
    return ok_status();
  }
  if (Status hidden = windows.hide(kMainWindow); !hidden) return hidden;
  log_backend("main.hide.success", "main window hidden");
  return ok_status();
}

Status show_home_window(WindowShell& windows) {
  return show_main_with_event(windows, "main.show_home", "go-home");
}

Status show_session_window(WindowShell& windows) {
  return show_main_with_event(windows, "main.show_session", "enter-session-mode");
}

std::string_view screenshot_kind(const Json& screenshot_url) {
  if (!screenshot_url.is_string()) return "missing_field";
  const std::string_view url = trim_whitespace(screenshot_url.get_ref<const std::string&>());
  if (url.empty()) return "empty";
  if (url.starts_with("data:image/png")) return "data_png";
  if (url.starts_with("data:image/jpeg")) return "data_jpeg";
  if (url.starts_with("/")) return "abs_path";
  // A drive path such as "C:\..." or "C:/...": the second character is a colon.
  const std::size_t first_char = utf8_prefix(url, 1).size();
  const bool three_chars = utf8_prefix(url, 2).size() < url.size();
  if (three_chars && url[first_char] == ':') return "abs_path";
  return "other";
}

Status finish_annotations(WindowShell& windows, const Json& payload) {
  const Json* annotations = nullptr;
  const Json* url = nullptr;
  std::string trace = "missing_trace";
  if (payload.is_object()) {
    if (auto it = payload.find("annotations"); it != payload.end()) annotations = &*it;
    if (auto it = payload.find("screenshotUrl"); it != payload.end()) url = &*it;
    if (auto it = payload.find("saveTraceId"); it != payload.end() && it->is_string()) {
      trace = log_field(it->get_ref<const std::string&>());
    }
  }
  const std::size_t count =
      annotations != nullptr && annotations->is_array() ? annotations->size() : 0;
  std::string first_id;
  if (count > 0) {
    const Json& first = annotations->front();
    if (first.is_object()) {
      if (auto it = first.find("id"); it != first.end() && it->is_string()) {
        first_id = log_field(it->get_ref<const std::string&>());
      }
    }
  }
  const std::string kind(screenshot_kind(url != nullptr ? *url : Json()));
  const std::size_t url_chars =
      url != nullptr && url->is_string() ? url->get_ref<const std::string&>().size() : 0;
  const std::size_t keys = payload.is_object() ? payload.size() : 0;

  log_backend(
      "workspace.annotations.finish",
      "trace_id=" + trace + " annotations=" + std::to_string(count) + " screenshot_kind=" + kind +
          " screenshot_url_chars=" + std::to_string(url_chars) + " first_ann_id=" + first_id +
          " main_visible_before=" + visibility(windows.is_visible(kMainWindow)) +
          " payload_keys=" + std::to_string(keys));

  if (Status ready = windows.main_window(); !ready) return ready;
  log_backend("workspace.annotations.main_ready",
              "trace_id=" + trace +
                  " main_visible_after_recreate=" + visibility(windows.is_visible(kMainWindow)));

  if (Status sent = windows.emit("annotations-saved", payload); !sent) {
    return make_error("Failed to emit annotations-saved: " + sent.error());
  }
  log_backend("workspace.annotations.emit_ok",
              "trace_id=" + trace + " annotations=" + std::to_string(count) + " screenshot_kind=" +
                  kind + " screenshot_url_chars=" + std::to_string(url_chars));
  return ok_status();
}

}  // namespace pinlo
