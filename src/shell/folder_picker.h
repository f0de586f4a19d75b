#pragma once

#include <optional>
#include <string>

namespace pinlo {

// The answer of a folder chooser: the chosen folder, or how it ended without one.
struct FolderChoice {
  std::optional<std::string> path;  // unset when cancelled or failed
  std::string status;               // why there is no path, e.g. "cancelled"
};

// A native folder chooser. Main thread only; returns when the user has closed it.
class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  virtual FolderChoice choose_folder(const std::string& title,
                                     const std::optional<std::string>& start_folder) = 0;
};

}  // namespace pinlo
