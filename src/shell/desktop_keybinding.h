#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace pinlo {

// One of the keyboard shortcuts a person set up in their desktop's settings: a key combination
// that runs a command line.
struct CustomKeybinding {
  std::string path;  // where the desktop keeps this entry; it names the entry in the list
  std::string name;
  std::string command;
  std::string binding;  // accelerator text, for example "<Control><Super>z"
};

// The desktop's list of custom keyboard shortcuts, which its settings daemon binds. Main thread.
class DesktopKeybindings {
 public:
  virtual ~DesktopKeybindings() = default;
  // Whether this desktop keeps such a list here (its settings schemas are installed).
  virtual bool available() = 0;
  // The entries in the list's order; entries the list names but that cannot be read are left out.
  virtual Result<std::vector<CustomKeybinding>> list() = 0;
  // Writes `keybinding` at its path, then appends the path to the list, keeping the entries there.
  virtual Status add(const CustomKeybinding& keybinding) = 0;
};

// GNOME's custom shortcuts in GSettings (org.gnome.settings-daemon.plugins.media-keys), through
// whatever backend GSettings uses in this session (dconf on a desktop).
std::unique_ptr<DesktopKeybindings> make_gsettings_desktop_keybindings();

}  // namespace pinlo
