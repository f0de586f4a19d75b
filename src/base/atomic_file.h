#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pinlo {

// Which step of replacing a file failed: making the temporary file, or filling it and putting
// it in place.
enum class FileReplaceStep { Create, Write };

struct FileReplaceFailure {
  FileReplaceStep step;
  std::string error;  // the system's description
};

// Replaces `destination` with `bytes` so that a reader (or a crash at any moment) sees either
// the old file whole or the new one whole: the bytes go to a fresh file in the same folder,
// are flushed to disk and the file is renamed over the destination. A failure removes the
// temporary file and leaves the old one untouched. New files get `mode` (before the umask).
std::optional<FileReplaceFailure> replace_file_atomically(const std::filesystem::path& destination,
                                                          std::string_view bytes,
                                                          unsigned mode = 0600);

}  // namespace pinlo
