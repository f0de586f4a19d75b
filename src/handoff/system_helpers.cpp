#include "handoff/system_helpers.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/process_runner.h"
#include "base/session_log.h"
#include "base/text.h"
#include "base/texts.h"
#include "shell/clipboard.h"
#include "shell/file_manager.h"
#include "shell/folder_picker.h"

namespace pinlo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolderPrompt = "Select your project folder:";

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::vector<fs::path> xdg_application_folders() {
  std::vector<fs::path> folders;
  const std::string data_home = environment("XDG_DATA_HOME");
  if (!data_home.empty()) {
    folders.emplace_back(data_home);
  } else if (const std::string home = environment("HOME"); !home.empty()) {
    folders.emplace_back(fs::path(home) / ".local/share");
  }
  std::string data_dirs = environment("XDG_DATA_DIRS");
  if (data_dirs.empty()) data_dirs = "/usr/local/share:/usr/share";
  std::string_view rest = data_dirs;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    if (colon != 0) folders.emplace_back(std::string(rest.substr(0, colon)));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  for (fs::path& folder : folders) folder /= "applications";
  return folders;
}

// The first file in `folder` whose lower-case name starts with `prefix` and ends with `suffix`;
// an exact "{prefix}{suffix}" wins over longer names.
std::optional<fs::path> find_named(const fs::path& folder, std::string_view prefix,
                                   std::string_view suffix) {
  std::error_code ec;
  std::vector<fs::path> matches;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = lowercase(entry.path().filename().string());
    if (name.starts_with(prefix) && name.ends_with(suffix) && entry.is_regular_file(ec)) {
      matches.push_back(entry.path());
    }
  }
  if (matches.empty()) return std::nullopt;
  std::sort(matches.begin(), matches.end(), [](const fs::path& a, const fs::path& b) {
    return std::pair(a.filename().string().size(), a) < std::pair(b.filename().string().size(), b);
  });
  return matches.front();
}

std::optional<fs::path> cursor_desktop_entry() {
  for (const fs::path& folder : xdg_application_folders()) {
    if (auto entry = find_named(folder, "cursor", ".desktop")) return entry;
  }
  return std::nullopt;
}

std::optional<fs::path> cursor_appimage() {
  const std::string home = environment("HOME");
  if (home.empty()) return std::nullopt;
  return find_named(fs::path(home) / "Applications", "cursor", ".appimage");
}

// An absolute path can be neither read as an option nor resolved against our working folder.
bool is_absolute_path(std::string_view path) { return path.starts_with('/'); }

// Web addresses ("http://", "https://", any letter case) and mail addresses ("mailto:"). Anything
// else could be a local file, a script or, with a leading "-", an option of the opener.
bool is_openable_address(std::string_view url) {
  const std::string head = lowercase(std::string(url.substr(0, 8)));
  return head.starts_with("http://") || head.starts_with("https://") || head.starts_with("mailto:");
}

}  // namespace

std::string shell_single_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

bool check_cursor_installed() {
  return find_on_path("cursor").has_value() || cursor_desktop_entry().has_value() ||
         cursor_appimage().has_value();
}

Status open_in_cursor(const std::optional<std::string>& project_folder) {
  std::optional<std::string> folder;
  if (project_folder) {
    const std::string_view trimmed = trim_whitespace(*project_folder);
    if (!trimmed.empty()) folder = std::string(trimmed);
  }
  if (folder && !is_absolute_path(*folder)) {
    return make_error(std::string(kProjectFolderNotAbsoluteMessage));
  }

  std::vector<std::string> argv{"cursor"};  // when nothing is installed this fails to start
  if (!find_on_path("cursor")) {
    if (auto entry = cursor_desktop_entry()) {
      argv = {"gio", "launch", entry->string()};
    } else if (auto appimage = cursor_appimage()) {
      // An AppImage is the application itself and runs until it is closed: not waited for.
      argv = {appimage->string()};
      if (folder) argv.push_back(*folder);
      if (Status started = spawn_detached(argv); !started) {
        return make_error("Failed to launch Cursor: " + started.error());
      }
      return ok_status();
    }
  }
  if (folder) argv.push_back(*folder);

  const auto run = run_child(argv);
  if (!run) return make_error("Failed to launch Cursor: " + run.error());
  if (!run.value().succeeded()) {
    std::string message = "Cursor did not open successfully.";
    const std::string_view detail = trim_whitespace(run.value().standard_error);
    if (!detail.empty()) message.append(" ").append(detail);
    return make_error(message);
  }
  return ok_status();
}

Status copy_to_clipboard(Clipboard& clipboard, std::string_view text) {
  if (Status copied = clipboard.set_text(text); !copied) {
    return make_error(clipboard_failed_text(copied.error()));
  }
  return ok_status();
}

Status open_url(const std::string& url) {
  if (!is_openable_address(url)) return make_error(std::string(kOpenUrlRefusedMessage));
  // The opener may stay until the browser it started exits, so it is not waited for.
  if (Status started = spawn_detached({"xdg-open", url}); !started) {
    return make_error("Failed to open URL: " + started.error());
  }
  return ok_status();
}

Status reveal_in_finder(FileManager& file_manager, const std::string& path) {
  log_backend("runtime.reveal_in_finder", "path=" + log_field(path, kLogPathMaxChars));
  if (!is_absolute_path(path)) return make_error(reveal_failed_text(kPathNotAbsoluteReason));
  if (file_manager.show_item(path)) return ok_status();

  fs::path item(path);
  if (!item.has_filename()) item = item.parent_path();  // "a/b/" names the folder b
  const fs::path folder = item.parent_path();
  const auto run = run_child({"xdg-open", folder.string()});
  if (!run) return make_error(reveal_failed_text(run.error()));
  if (!run.value().succeeded()) return make_error(std::string(kRevealCommandFailedMessage));
  return ok_status();
}

std::optional<std::string> pick_folder(FolderPicker& picker,
                                       const std::optional<std::string>& default_path) {
  std::optional<std::string> start;
  if (default_path) {
    const std::string_view trimmed = trim_whitespace(*default_path);
    if (!trimmed.empty()) start = std::string(trimmed);
  }
  const FolderChoice choice = picker.choose_folder(std::string(kFolderPrompt), start);
  if (!choice.path) {
    log_backend("workspace.folder_picker.cancelled_or_failed", "status=" + choice.status);
    return std::nullopt;
  }
  if (utf8_lossy(*choice.path) != *choice.path) return std::nullopt;
  const std::string picked(trim_whitespace(*choice.path));
  log_backend("workspace.folder_picker.result",
              "default_path=" + log_field(default_path.value_or(""), kLogPathMaxChars) +
                  " picked=" +
                  (picked.empty() ? std::string("null") : log_field(picked, kLogPathMaxChars)));
  if (picked.empty()) return std::nullopt;
  return picked;
}

}  // namespace pinlo
