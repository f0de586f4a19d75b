#pragma once

#include <filesystem>

namespace pinlo {

// The application data folder: $XDG_DATA_HOME/pinlo, else $HOME/.local/share/pinlo, else the
// relative path "pinlo". Reads the environment on every call and creates nothing.
std::filesystem::path pinlo_root_dir();

}  // namespace pinlo
