#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture/bridge/x11_screen.h"

namespace pinlo {

// One entry of the listing as the bridge reports it.
struct ListedSource {
  std::uint32_t id = 0;
  std::string label;
};

// The monitors as far as they lie on a screen of the given size: a monitor reaching past an edge
// is cut at it (the server has no pixels there), one wholly outside is left out.
std::vector<ScreenMonitor> monitors_on_screen(const std::vector<ScreenMonitor>& monitors,
                                              std::uint32_t screen_width,
                                              std::uint32_t screen_height);

// "Screen — {w}×{h} pt", the monitor's size in points with no decimals.
std::string display_label(const ScreenMonitor& monitor, double scale);

// "{app} — {title}", with "(untitled window)" for an empty title and the title alone when the
// application has no name.
std::string window_label(const ScreenWindow& window);

// The windows offered for capture: front-most first (`stacking` is bottom to top), windows under
// 48 × 48 points left out, at most 120.
std::vector<ListedSource> listed_windows(const std::vector<ScreenWindow>& stacking, double scale);

// The listing the bridge hands to the commands: {"displays": [...], "windows": [...]}, each item
// {"kind", "id", "label"}, windows as listed_windows picks them, invalid UTF-8 in labels replaced.
std::string capture_source_list_json(const std::vector<ScreenMonitor>& monitors,
                                     const std::vector<ScreenWindow>& stacking, double scale);

}  // namespace pinlo
