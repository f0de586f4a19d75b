#include "base/session_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/app_paths.h"
#include "base/text.h"

namespace pinlo {
namespace {

// Writes the whole buffer, retrying short writes and interruptions. O_APPEND makes each
// write() land at the end; a line is one write unless the kernel splits it.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

long long unix_millis_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<long long>(ms);
}

std::filesystem::path overlay_session_log_path() {
  return pinlo_root_dir() / "logs" / "overlay-session.log";
}

std::string sanitize_log_line(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escape = [](std::string& out, const char* prefix, unsigned char byte) {
    out.append(prefix).append(1, kHex[byte >> 4]).append(1, kHex[byte & 0xF]);
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      const std::size_t length = utf8_prefix(text.substr(i), 1).size();
      if (length == 1) {
        escape(out, "\\x", byte);  // not UTF-8
      } else if (byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
        escape(out, "\\u00", static_cast<unsigned char>(text[i + 1]));  // a C1 control
      } else {
        out.append(text.substr(i, length));
      }
      i += length;
      continue;
    }
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      escape(out, "\\x", byte);
    } else {
      out += static_cast<char>(byte);
    }
    ++i;
  }
  return out;
}

std::string log_field(std::string_view value, std::size_t max_chars) {
  const std::string_view kept = utf8_prefix(value, max_chars);
  std::string field(kept);
  if (kept.size() < value.size()) field += "\u2026";
  return field;
}

namespace {

// Opens the log for appending and takes an exclusive lock on it, making sure the locked file is
// still the one at `path` (another writer may have moved it to ".prev" while this one waited).
// -1 when the file cannot be opened; a file that cannot be locked is written all the same.
int open_log_locked(const std::filesystem::path& path) {
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    int locked = 0;
    while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0 || attempt == kAttempts) return fd;
    struct stat held {};
    struct stat current {};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &current) == 0 &&
        held.st_dev == current.st_dev && held.st_ino == current.st_ino) {
      return fd;
    }
    ::close(fd);
  }
}

}  // namespace

void append_session_log(std::string_view scope, std::string_view message) {
  const std::filesystem::path path = overlay_session_log_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return;

  std::string line;
  line.reserve(std::min(scope.size(), kLogScopeMaxChars) +
               std::min(message.size(), kLogMessageMaxChars) + 40);
  line += '[';
  line += std::to_string(unix_millis_now());
  line += "] [";
  line += sanitize_log_line(log_field(scope, kLogScopeMaxChars));
  line += "] ";
  line += sanitize_log_line(log_field(message, kLogMessageMaxChars));
  line += '\n';

  int fd = open_log_locked(path);
  if (fd < 0) return;
  // Under the lock the size and the file belong together: only one writer moves a generation.
  struct stat info {};
  if (::fstat(fd, &info) == 0 &&
      static_cast<std::uintmax_t>(info.st_size) > kSessionLogRotateBytes) {
    std::filesystem::path previous = path;
    previous += ".prev";
    std::filesystem::rename(path, previous, ec);  // a failed rotation keeps writing here
    if (!ec) {
      const int fresh = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      if (fresh >= 0) {
        ::close(fd);
        fd = fresh;
      }
    }
  }
  write_all(fd, line);
  ::close(fd);  // releases the lock
}

std::string session_log_unavailable_reason() {
  const std::filesystem::path path = overlay_session_log_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return "cannot create " + path.parent_path().string() + ": " + ec.message();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return "cannot open " + path.string() + ": " + std::strerror(errno);
  ::close(fd);
  return {};
}

void log_backend(std::string_view key, std::string_view detail) {
  std::string message;
  message.reserve(key.size() + detail.size() + 1);
  // One character over the cap is enough for the line to show that it was cut.
  message.append(key).append(" ").append(utf8_prefix(detail, kLogMessageMaxChars + 1));

  std::string err_line = "[pinlo-core][" + std::to_string(unix_millis_now()) + "] ";
  err_line += sanitize_log_line(log_field(message, kLogMessageMaxChars));  // one entry, one line
  err_line += '\n';
  write_all(STDERR_FILENO, err_line);

  append_session_log("core", message);
}

}  // namespace pinlo
