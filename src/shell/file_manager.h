#pragma once

#include <string>

namespace pinlo {

// The desktop's file manager, reached over D-Bus.
class FileManager {
 public:
  virtual ~FileManager() = default;
  // Asks a file manager to show the item selected in its folder; false when none offers it.
  virtual bool show_item(const std::string& path) = 0;
};

}  // namespace pinlo
