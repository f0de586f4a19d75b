#include "base/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace pinlo {
namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

FileReplaceFailure failure(FileReplaceStep step, int error) { return {step, errno_text(error)}; }

std::optional<FileReplaceFailure> write_all(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return failure(FileReplaceStep::Write, errno);
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  if (::fsync(fd) != 0) return failure(FileReplaceStep::Write, errno);
  return std::nullopt;
}

// Makes the rename itself durable; a folder that cannot be synced costs durability only.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::optional<FileReplaceFailure> replace_file_atomically(const std::filesystem::path& destination,
                                                          std::string_view bytes, unsigned mode) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path folder = destination.parent_path();
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    std::string name(".");
    name += destination.filename().string();
    name += '.';
    name += std::to_string(::getpid());
    name += '-';
    name += std::to_string(counter.fetch_add(1));
    name += ".tmp";
    temp = folder / name;
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return failure(FileReplaceStep::Create, errno);
  }
  if (fd < 0) return failure(FileReplaceStep::Create, EEXIST);
  std::optional<FileReplaceFailure> outcome = write_all(fd, bytes);
  if (::close(fd) != 0 && !outcome) outcome = failure(FileReplaceStep::Write, errno);
  if (!outcome && ::rename(temp.c_str(), destination.c_str()) != 0) {
    outcome = failure(FileReplaceStep::Write, errno);
  }
  if (outcome) {
    ::unlink(temp.c_str());
    return outcome;
  }
  sync_folder(folder.empty() ? std::filesystem::path(".") : folder);
  return std::nullopt;
}

}  // namespace pinlo
