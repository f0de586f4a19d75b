/*
 * Checks how windows and monitors become labelled, listable capture sources. The inputs are
 * ScreenWindow and ScreenMonitor values built in memory, so the tests ask nothing of a display.
 * Sizes go in as pixels, and the scale argument divides them into points, which both the monitor
 * label and the size limit for windows use. Monitor rectangles are cut in pixels, with no scale
 * involved.
 */
#include "capture/bridge/capture_sources.h"

#include <gtest/gtest.h>

namespace pinlo {
namespace {

TEST(CaptureSourcesTest, LabelsFollowTheNamingRules) {
  struct Case {
    const char* app;
    const char* title;
    const char* label;
  };
  const Case cases[] = {
      {"XTerm", "~/src", "XTerm — ~/src"},
      {"Firefox", "", "Firefox — (untitled window)"},
      {"", "Notes", "Notes"},
      {"", "", "(untitled window)"},
      {"Gimp", "<b>&amp;</b>", "Gimp — <b>&amp;</b>"},  // text as given; pages escape it
  };
  for (const Case& c : cases) {
    ScreenWindow window;
    window.app_name = c.app;
    window.title = c.title;
    EXPECT_EQ(window_label(window), c.label);
  }
  ScreenMonitor monitor;
  monitor.width = 3025;
  monitor.height = 1964;
  EXPECT_EQ(display_label(monitor, 2.0), "Screen — 1512×982 pt");  // 1512.5 prints as 1512
  EXPECT_EQ(display_label(monitor, 1.0), "Screen — 3025×1964 pt");
}

TEST(CaptureSourcesTest, ListsFrontMostFirstAndLeavesOutSmallWindows) {
  const auto window = [](std::uint32_t id, std::uint32_t width, std::uint32_t height) {
    ScreenWindow w;
    w.id = id;
    w.width = width;
    w.height = height;
    w.title = "w" + std::to_string(id);
    return w;
  };
  // Bottom to top, as the window manager stacks them.
  const std::vector<ScreenWindow> stacking = {window(1, 48, 48), window(2, 47, 300),
                                              window(3, 300, 47), window(4, 95, 200)};
  std::vector<std::uint32_t> ids;
  for (const ListedSource& listed : listed_windows(stacking, 1.0)) ids.push_back(listed.id);
  // Window 1 is kept because 48 points is the smallest side allowed; windows 2 and 3 miss it by
  // one pixel on one side. The survivors come out in reverse stacking order, so 4 comes before 1.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{4, 1}));
  // At scale 2 the 95-pixel window is 47.5 points wide, and 96 pixels would be 48 points.
  ids.clear();
  for (const ListedSource& listed : listed_windows(stacking, 2.0)) ids.push_back(listed.id);
  EXPECT_TRUE(ids.empty());

  std::vector<ScreenWindow> many;
  for (std::uint32_t id = 1; id <= 200; ++id) many.push_back(window(id, 400, 300));
  const std::vector<ListedSource> listed = listed_windows(many, 1.0);
  // The list stops at 120 entries counted from the top of the stack, so ids 200 down to 81 stay
  // and the lowest 80 are dropped.
  ASSERT_EQ(listed.size(), 120U);
  EXPECT_EQ(listed.front().id, 200U);
  EXPECT_EQ(listed.back().id, 81U);
}

TEST(CaptureSourcesTest, MonitorsAreCutToTheScreen) {
  const std::vector<ScreenMonitor> monitors = {
      {1, "inside", 0, 0, 1280, 1024, true},
      {2, "past-right", 1280, 0, 1000, 800, false},  // screen is 1920 wide: 640 remain
      {3, "past-top-left", -100, -50, 300, 200, false},
      {4, "outside", 1920, 0, 100, 100, false},
  };
  const std::vector<ScreenMonitor> cut = monitors_on_screen(monitors, 1920, 1080);
  // Monitor 4 starts at x 1920, the first column past the screen, so nothing of it is left.
  // Monitor 3 loses 100 columns and 50 rows: 300x200 at -100,-50 becomes 200x150 at 0,0.
  ASSERT_EQ(cut.size(), 3U);
  const auto rect = [](const ScreenMonitor& m) {
    return std::vector<std::int64_t>{m.id, m.x, m.y, m.width, m.height};
  };
  EXPECT_EQ(rect(cut[0]), (std::vector<std::int64_t>{1, 0, 0, 1280, 1024}));
  EXPECT_EQ(rect(cut[1]), (std::vector<std::int64_t>{2, 1280, 0, 640, 800}));
  EXPECT_EQ(rect(cut[2]), (std::vector<std::int64_t>{3, 0, 0, 200, 150}));
  EXPECT_EQ(cut[1].name, "past-right");
}

}  // namespace
}  // namespace pinlo
