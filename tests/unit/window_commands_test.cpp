/*
 * Sends window commands as JSON through a CommandBridge to a fake window shell, then checks both
 * the replies and the calls the shell recorded. Each command table is built for one window label,
 * and its commands act on that window without naming it. An executor that runs work at once lets
 * the tests read a reply as soon as dispatch returns.
 */
#include "main/window_commands.h"

#include <gtest/gtest.h>

#include "desktop_fakes.h"

namespace pinlo {
namespace {

using testing::FakeWindowShell;

// Runs worker and main-thread tasks directly on the calling thread, so no waiting or locking is
// needed and calls are recorded in dispatch order.
struct InlineExecutor final : CommandExecutor {
  void run_on_worker(std::function<void()> work) override { work(); }
  void post_to_main(std::function<void()> task) override { task(); }
};

// The callback writes to a local by reference, which is sound only because InlineExecutor finishes
// the work before dispatch returns. With an executor that defers work, the callback could run
// after result is gone.
CommandResult call(const CommandBridge& bridge, std::string_view name, const char* args) {
  CommandResult result = Json(nullptr);
  bridge.dispatch(name, Json::parse(args), [&](CommandResult r) { result = std::move(r); });
  return result;
}

TEST(WindowCommandsTest, RefuseBadArgumentsBeforeTouchingTheWindow) {
  FakeWindowShell windows;
  InlineExecutor executor;
  CommandBridge bridge(build_window_command_table(windows, "main"), executor);
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // The error texts are compared whole, so rewording one means changing it here too. Sizes 0 and
  // 32768 sit just outside the allowed 1 to 32767.
  const Case cases[] = {
      {"set_window_size", R"({"width":800})",
       "command set_window_size missing required key height"},
      {"set_window_size", R"({"width":"800","height":600})",
       "invalid args `width` for command `set_window_size`: invalid type: string \"800\", "
       "expected u64"},
      {"set_window_size", R"({"width":800,"height":0})",
       "invalid args `height` for command `set_window_size`: invalid value: integer `0`, "
       "expected a size from 1 to 32767 points"},
      {"set_window_size", R"({"width":32768,"height":600})",
       "invalid args `width` for command `set_window_size`: invalid value: integer `32768`, "
       "expected a size from 1 to 32767 points"},
      {"set_window_position", R"({"x":"1","y":2})",
       "invalid args `x` for command `set_window_position`: invalid type: string \"1\", "
       "expected f64"},
      {"set_window_position", R"({"x":1,"y":-1e9})",
       "invalid args `y` for command `set_window_position`: invalid value: floating point "
       "`-1000000000.0`, expected a position from -32767 to 32767 points"},
      {"set_window_resizable", R"({"resizable":1})",
       "invalid args `resizable` for command `set_window_resizable`: invalid type: integer "
       "`1`, expected a boolean"},
      {"show_window", R"([])",
       "invalid args for command `show_window`: invalid type: sequence, expected a map"},
      {"hide_window", R"({"label":"overlay"})",
       "command hide_window acts on the calling page's own window and takes no label"},
  };
  for (const Case& c : cases) {
    CommandResult result = call(bridge, c.command, c.args);
    ASSERT_FALSE(result.ok()) << c.command << " " << c.args;
    EXPECT_EQ(result.error(), c.error);
  }
  // One shell is shared by all the cases, so an empty log shows that no refused command reached
  // it.
  EXPECT_TRUE(windows.calls.empty());
}

TEST(WindowCommandsTest, EachTableActsOnItsOwnWindowOnly) {
  FakeWindowShell windows;
  // An offset origin and a scale of 2 make physical and logical values differ, so a missing
  // conversion would show in the monitor reply below.
  windows.windows["overlay"].monitor = MonitorInfo{3840, 0, 2880, 1800, 2.0};
  InlineExecutor executor;
  CommandBridge overlay(build_window_command_table(windows, "overlay"), executor);

  // Order matters: the log is compared in sequence, and the queries afterwards read the state
  // these commands leave, with hide_window last. That command also shows that null arguments are
  // accepted like an empty object.
  for (const auto& [command, args] : std::vector<std::pair<const char*, const char*>>{
           {"show_window", "{}"},
           {"set_window_size", R"({"width":640,"height":480})"},
           {"set_window_position", R"({"x":-10.5,"y":20})"},
           {"set_window_resizable", R"({"resizable":false})"},
           {"center_window", "{}"},
           {"focus_window", "{}"},
           {"hide_window", "null"}}) {
    ASSERT_TRUE(call(overlay, command, args).ok()) << command;
  }
  EXPECT_EQ(windows.calls,
            (std::vector<std::string>{"show overlay", "size overlay 640x480",
                                      "position overlay -10.5,20", "resizable overlay false",
                                      "center overlay", "focus overlay", "hide overlay"}));
  EXPECT_EQ(call(overlay, "get_window_size", "{}").value(),
            Json::parse(R"({"width":640,"height":480})"));
  EXPECT_EQ(call(overlay, "get_window_position", "{}").value(),
            Json::parse(R"({"x":-10.5,"y":20.0})"));
  EXPECT_EQ(call(overlay, "is_window_visible", "{}").value(), Json(false));
  // The monitor in logical points.
  EXPECT_EQ(call(overlay, "get_window_monitor", "{}").value().dump(),
            R"({"x":1920.0,"y":0.0,"width":1440.0,"height":900.0,"scaleFactor":2.0})");
  EXPECT_FALSE(windows.windows["main"].visible);

  // The bridge outlives its window here. Later commands must look the label up again and report an
  // error, for queries and actions alike.
  windows.windows.erase("overlay");
  EXPECT_EQ(call(overlay, "get_window_size", "{}").error(), "window not found: overlay");
  EXPECT_EQ(call(overlay, "show_window", "{}").error(), "window not found: overlay");
}

}  // namespace
}  // namespace pinlo
