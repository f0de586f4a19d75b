#include "capture/interactive_capture.h"

#include <cerrno>
#include <cstdlib>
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
#include "capture/capture_commands.h"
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

// A fresh folder only this user can enter (mkdtemp makes it 0700 under a name nobody can guess or
// take first), in the session's runtime folder or, without a usable one, the temporary folder.
Result<fs::path> make_private_folder() {
  std::vector<fs::path> parents;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    parents.emplace_back(runtime);
  }
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  parents.push_back(ec ? fs::path("/tmp") : temp);
  int error = 0;
  for (const fs::path& parent : parents) {
    std::string pattern = (parent / "pinlo-capture-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) return fs::path(pattern);
    error = errno;
  }
  return make_error("no private folder for the image: " + system_error_text(error));
}

// Removes the folder and whatever the tool left in it, on every way out.
class RemovedOnExit {
 public:
  explicit RemovedOnExit(fs::path folder) : folder_(std::move(folder)) {}
  ~RemovedOnExit() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  RemovedOnExit(const RemovedOnExit&) = delete;
  RemovedOnExit& operator=(const RemovedOnExit&) = delete;

 private:
  fs::path folder_;
};

}  // namespace

Result<std::string> capture_interactive_screenshot(WindowShell& windows) {
  Result<fs::path> folder = make_private_folder();
  if (!folder) return make_error(screenshot_tool_failed_text(folder.error()));
  const RemovedOnExit removed(folder.value());
  std::error_code ec;
  const fs::path path = folder.value() / "capture.png";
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
  std::string data_url = "data:image/png;base64,";
  base64_append(bytes, data_url);
  log_backend("screenshot.interactive.success",
              "path=" + path_text + " data_url_len=" + std::to_string(data_url.size()));
  run_on_main_and_wait(windows, [&windows] {
    if (windows.window_exists(kMainWindow)) {
      (void)windows.show(kMainWindow);
      (void)windows.set_focus(kMainWindow);
    }
  });
  return data_url;
}

}  // namespace pinlo
