#include "base/session_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "base/app_paths.h"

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
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

void append_session_log(std::string_view scope, std::string_view message) {
  const std::filesystem::path path = overlay_session_log_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return;

  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 &&
      static_cast<std::uintmax_t>(info.st_size) > kSessionLogRotateBytes) {
    std::filesystem::path previous = path;
    previous += ".prev";
    std::filesystem::rename(path, previous, ec);  // a failed rotation keeps writing here
  }

  std::string line;
  line.reserve(scope.size() + message.size() + 32);
  line += '[';
  line += std::to_string(unix_millis_now());
  line += "] [";
  line += sanitize_log_line(scope);
  line += "] ";
  line += sanitize_log_line(message);
  line += '\n';

  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  write_all(fd, line);
  ::close(fd);
}

void log_backend(std::string_view key, std::string_view detail) {
  std::string message;
  message.reserve(key.size() + detail.size() + 1);
  message.append(key).append(" ").append(detail);

  std::string err_line = "[pinlo-core][" + std::to_string(unix_millis_now()) + "] ";
  err_line += sanitize_log_line(message);  // one entry, one line
  err_line += '\n';
  write_all(STDERR_FILENO, err_line);

  append_session_log("core", message);
}

}  // namespace pinlo
