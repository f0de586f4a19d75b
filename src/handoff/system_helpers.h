#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pinlo {

class Clipboard;
class FileManager;
class FolderPicker;

// Wraps `text` in single quotes, each single quote inside written as '\'' so that a POSIX shell
// reads the whole text back unchanged as one word.
std::string shell_single_quote(std::string_view text);

// Opens Cursor, on `project_folder` when it is given and not blank; a folder that is not an
// absolute path is refused.
Status open_in_cursor(const std::optional<std::string>& project_folder);
// Cursor on PATH, a "cursor*" desktop entry in the XDG data folders, or a Cursor AppImage in
// ~/Applications.
bool check_cursor_installed();

Status copy_to_clipboard(Clipboard& clipboard, std::string_view text);
// Hands an http, https or mailto address to the desktop's opener; its exit status is not
// examined. Other addresses are refused.
Status open_url(const std::string& url);
// Shows the item selected in the file manager, else opens its folder. The path must be absolute.
Status reveal_in_finder(FileManager& file_manager, const std::string& path);
// The chosen folder, or nullopt when the chooser was cancelled or failed. Never fails.
std::optional<std::string> pick_folder(FolderPicker& picker,
                                       const std::optional<std::string>& default_path);

}  // namespace pinlo
