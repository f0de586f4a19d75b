#include "capture/interactive_capture.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "base/process_runner.h"
#include "base/session_log.h"
#include "base/text.h"
#include "base/texts.h"
#include "capture/base64.h"
#include "shell/window_shell.h"

namespace pinlo {
namespace {

namespace fs = std::filesystem;

// The region tools tried in order, each with the arguments that make it write `path` and exit.
std::optional<std::vector<std::string>> region_tool_command(const std::string& path) {
  const std::vector<std::vector<std::string>> tools = {
      {"gnome-screenshot", "-a", "-f", path},
      {"spectacle", "-b", "-n", "-r", "-o", path},
      {"maim", "-s", path},
      {"import", path},
  };
  for (const auto& tool : tools) {
    if (find_on_path(tool.front())) return tool;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> capture_interactive_screenshot(WindowShell& windows) {
  std::error_code ec;
  fs::path folder = fs::temp_directory_path(ec);
  if (ec) folder = "/tmp";
  const fs::path path = folder / ("pinlo-capture-" + std::to_string(unix_millis_now()) + ".png");
  const std::string path_text = utf8_lossy(path.native());
  log_backend("screenshot.interactive.start", "path=" + path_text);

  const std::optional<std::vector<std::string>> command = region_tool_command(path.string());
  if (!command) {
    return make_error(screenshot_tool_failed_text(
        "no region screenshot tool found (gnome-screenshot, spectacle, maim or import)"));
  }
  Result<ChildOutcome> outcome = run_child(*command);
  if (!outcome) return make_error(screenshot_tool_failed_text(outcome.error()));

  const bool command_ok = outcome.value().succeeded();
  const bool exists = fs::exists(path, ec);
  if (!command_ok || !exists) {
    log_backend("screenshot.interactive.cancelled_or_failed",
                "path=" + path_text + " command_ok=" + (command_ok ? "true" : "false") +
                    " exists=" + (exists ? "true" : "false"));
    return make_error("Screenshot cancelled");
  }

  std::ifstream file(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  if (!file.good() && !file.eof()) {
    return make_error("base64 failed: " +
                      std::error_code(errno, std::generic_category()).message());
  }
  file.close();
  fs::remove(path, ec);
  std::string data_url = "data:image/png;base64,";
  base64_append(bytes, data_url);
  log_backend("screenshot.interactive.success",
              "path=" + path_text + " data_url_len=" + std::to_string(data_url.size()));
  if (windows.window_exists(kMainWindow)) {
    (void)windows.show(kMainWindow);
    (void)windows.set_focus(kMainWindow);
  }
  return data_url;
}

}  // namespace pinlo
