#include "capture/bridge/capture_sources.h"

#include <cstdio>

namespace pinlo {
namespace {
constexpr std::size_t kMaxListedWindows = 120;
constexpr double kMinWindowPoints = 48.0;
}  // namespace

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
  for (auto it = stacking.rbegin(); it != stacking.rend() && listed.size() < kMaxListedWindows;
       ++it) {
    if (it->width / scale < kMinWindowPoints || it->height / scale < kMinWindowPoints) continue;
    listed.push_back({it->id, window_label(*it)});
  }
  return listed;
}

}  // namespace pinlo
