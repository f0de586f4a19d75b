/*
 * Turns lists of monitors and windows into the JSON listing of capture sources.
 * capture_source_list_json labels each monitor with display_label and takes its windows from
 * listed_windows, which filters, orders and labels them. It does not call monitors_on_screen, so a
 * caller that wants clipped sizes in the labels has to run that first. The functions share no
 * state, and `scale` is pixels per point, so it must be positive.
 */
#include "capture/bridge/capture_sources.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace pinlo {
namespace {
constexpr std::size_t kMaxListedWindows = 120;
constexpr double kMinWindowPoints = 48.0;
}  // namespace

std::vector<ScreenMonitor> monitors_on_screen(const std::vector<ScreenMonitor>& monitors,
                                              std::uint32_t screen_width,
                                              std::uint32_t screen_height) {
  std::vector<ScreenMonitor> visible;
  for (ScreenMonitor monitor : monitors) {
    // Widening to 64 bits keeps x + width from overflowing. A monitor at x = -100 and 1920 wide
    // gives left 0 and right 1820, so its visible width becomes 1820.
    const std::int64_t left = std::max<std::int64_t>(monitor.x, 0);
    const std::int64_t top = std::max<std::int64_t>(monitor.y, 0);
    const std::int64_t right =
        std::min<std::int64_t>(std::int64_t{monitor.x} + monitor.width, std::int64_t{screen_width});
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{monitor.y} + monitor.height,
                                                       std::int64_t{screen_height});
    // A monitor that merely touches the edge has right == left and is dropped too, which keeps the
    // differences below positive for the unsigned casts.
    if (right <= left || bottom <= top) continue;
    monitor.x = static_cast<std::int32_t>(left);
    monitor.y = static_cast<std::int32_t>(top);
    monitor.width = static_cast<std::uint32_t>(right - left);
    monitor.height = static_cast<std::uint32_t>(bottom - top);
    visible.push_back(std::move(monitor));
  }
  return visible;
}

std::string display_label(const ScreenMonitor& monitor, double scale) {
  char label[96];
  std::snprintf(label, sizeof label, "Screen \u2014 %.0f\u00D7%.0f pt", monitor.width / scale,
                monitor.height / scale);
  return label;
}

std::string window_label(const ScreenWindow& window) {
  const std::string title = window.title.empty() ? "(untitled window)" : window.title;
  return window.app_name.empty() ? title : window.app_name + " \u2014 " + title;
}

std::vector<ListedSource> listed_windows(const std::vector<ScreenWindow>& stacking, double scale) {
  std::vector<ListedSource> listed;
  // The limit counts kept windows, so small ones skipped below use up no place.
  for (auto it = stacking.rbegin(); it != stacking.rend() && listed.size() < kMaxListedWindows;
       ++it) {
    // At scale 2 a side of 95 pixels is 47.5 points and drops the window, while 96 pixels is 48
    // and stays.
    if (it->width / scale < kMinWindowPoints || it->height / scale < kMinWindowPoints) continue;
    listed.push_back({it->id, window_label(*it)});
  }
  return listed;
}

std::string capture_source_list_json(const std::vector<ScreenMonitor>& monitors,
                                     const std::vector<ScreenWindow>& stacking, double scale) {
  nlohmann::json displays = nlohmann::json::array();
  for (const ScreenMonitor& monitor : monitors) {
    displays.push_back(
        {{"kind", "display"}, {"id", monitor.id}, {"label", display_label(monitor, scale)}});
  }
  nlohmann::json windows = nlohmann::json::array();
  for (const ListedSource& window : listed_windows(stacking, scale)) {
    windows.push_back({{"kind", "window"}, {"id", window.id}, {"label", window.label}});
  }
  // The replace handler matters because the default one throws on invalid UTF-8.
  const nlohmann::json list = {{"displays", std::move(displays)}, {"windows", std::move(windows)}};
  // Titles come from other programs and need not be valid UTF-8.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace pinlo
