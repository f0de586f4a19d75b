#include "capture/screenshot_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <span>
#include <system_error>

#include "base/app_paths.h"
#include "base/session_log.h"
#include "base/text.h"
#include "base/texts.h"
#include "capture/base64.h"

namespace pinlo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPngPrefix = "data:image/png;base64,";
constexpr std::string_view kJpegPrefix = "data:image/jpeg;base64,";
constexpr const char* kOutsideFolder = "Screenshot path is outside the Pinlo screenshots folder";

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

std::uintmax_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

Result<fs::path> ensure_screenshots_dir() {
  const fs::path dir = pinlo_screenshots_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return make_error("Failed to create screenshots dir: " + ec.message());
  return dir;
}

Result<fs::path> canonical_screenshots_dir() {
  Result<fs::path> dir = ensure_screenshots_dir();
  if (!dir) return dir;
  std::error_code ec;
  fs::path canonical = fs::canonical(dir.value(), ec);
  if (ec) return make_error("Screenshots directory unavailable: " + ec.message());
  return canonical;
}

// Both paths canonical: true when `path` lies in `folder`, compared component by component so
// that a sibling whose name merely begins with the folder's name does not qualify.
bool is_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// A capture ID names a file directly in the folder; anything that could name another place
// (a separator, "." or ".."), nothing but white space, or a NUL the system would cut at is
// refused.
bool is_plain_file_stem(std::string_view id) {
  return !trim_whitespace(id).empty() && id != "." && id != ".." &&
         id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "pending_{micros}_{pid}.png" directly in the folder, as persist names them.
bool is_pending_file(const fs::path& path, const fs::path& folder) {
  if (path.parent_path() != folder) return false;
  const std::string filename = path.filename().native();
  std::string_view name = filename;
  if (!name.starts_with("pending_") || !name.ends_with(".png")) return false;
  name.remove_prefix(8);
  name.remove_suffix(4);
  const std::size_t underscore = name.find('_');
  return underscore != std::string_view::npos && all_digits(name.substr(0, underscore)) &&
         all_digits(name.substr(underscore + 1));
}

Status write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return make_error(errno_text(errno));
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return ok_status();
}

// Writes `bytes` to `destination` through a fresh file in the same folder renamed over it, so a
// write that fails part-way leaves any earlier file of that name untouched.
Status write_file_replacing(const fs::path& destination, const std::vector<std::uint8_t>& bytes) {
  static std::atomic<unsigned> counter{0};
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = destination.parent_path() / (".pinlo-write-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(counter.fetch_add(1)) + ".tmp");
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return make_error(errno_text(errno));
  }
  if (fd < 0) return make_error(errno_text(EEXIST));
  Status written = write_all(fd, bytes.data(), bytes.size());
  if (::close(fd) != 0 && written) written = make_error(errno_text(errno));
  if (written && ::rename(temp.c_str(), destination.c_str()) != 0) {
    written = make_error(errno_text(errno));
  }
  if (!written) ::unlink(temp.c_str());
  return written;
}

// Moves `source` onto `destination` (same folder tree). When a plain rename is impossible, a
// copy is renamed into place first and the source removed only after that succeeded.
Status move_file_replacing(const fs::path& source, const fs::path& destination) {
  if (::rename(source.c_str(), destination.c_str()) == 0) return ok_status();
  std::error_code ec;
  fs::path temp = destination;
  temp += ".pinlo-move-" + std::to_string(::getpid()) + ".tmp";
  fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(temp, destination, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return make_error(ec.message());
  }
  fs::remove(source, ec);  // both copies stay when this fails; the final one is in place
  return ok_status();
}

// The image type the file's own bytes announce; for bytes of no known image, "image/jpeg" when the
// name ends in ".jpg" or ".jpeg" (any letter case) and "image/png" otherwise.
std::string_view data_url_mime(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const std::string_view head(reinterpret_cast<const char*>(bytes.data()),
                              std::min<std::size_t>(bytes.size(), 12));
  if (head.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.size() == 12 && head.starts_with("RIFF") && head.substr(8) == "WEBP") {
    return "image/webp";
  }
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return extension == ".jpg" || extension == ".jpeg" ? "image/jpeg" : "image/png";
}

// Reads a regular file. Opening does not wait (a FIFO would wait for a writer), and anything that
// is not a regular file (FIFO, device, socket) is refused before it is read.
Result<std::vector<std::uint8_t>> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return make_error(errno_text(errno));
  std::vector<std::uint8_t> bytes;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return make_error(errno_text(error));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return make_error(std::string(kNotARegularFileReason));
  }
  if (info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::uint8_t chunk[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return make_error(errno_text(error));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  return bytes;
}

}  // namespace

fs::path pinlo_screenshots_dir() { return pinlo_root_dir() / "screenshots"; }

Result<std::vector<std::uint8_t>> decode_png_or_jpeg_data_url(std::string_view data_url) {
  std::string_view encoded;
  if (data_url.starts_with(kPngPrefix)) {
    encoded = data_url.substr(kPngPrefix.size());
  } else if (data_url.starts_with(kJpegPrefix)) {
    encoded = data_url.substr(kJpegPrefix.size());
  } else {
    return make_error("Invalid data URL — expected data:image/png or jpeg base64");
  }
  Result<std::vector<std::uint8_t>> bytes = base64_decode_strict(encoded);
  if (!bytes) return make_error("Failed to decode screenshot: " + bytes.error());
  return bytes;
}

Result<std::string> persist_annotation_screenshot(std::string_view data_url) {
  log_backend("workspace.screenshot.persist_start",
              "data_url_chars=" + std::to_string(data_url.size()) +
                  " prefix=" + std::string(utf8_prefix(data_url, 56)));
  Result<std::vector<std::uint8_t>> bytes = decode_png_or_jpeg_data_url(data_url);
  if (!bytes) {
    log_backend("workspace.screenshot.persist_decode_failed",
                "data_url_chars=" + std::to_string(data_url.size()) + " error=" + bytes.error());
    return make_error(bytes.error());
  }
  Result<fs::path> dir = ensure_screenshots_dir();
  if (!dir) return make_error(dir.error());

  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  if (micros < 0) {
    // The name would not be unique (or not a time at all); refuse rather than overwrite.
    return make_error("Failed to write screenshot: the system clock reads before 1970");
  }
  const fs::path path = dir.value() / ("pending_" + std::to_string(micros) + "_" +
                                       std::to_string(::getpid()) + ".png");
  if (Status written = write_file_replacing(path, bytes.value()); !written) {
    return make_error("Failed to write screenshot: " + written.error());
  }
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  log_backend("workspace.screenshot.persist_pending",
              "path=" + path_text(path) + " written_bytes=" + std::to_string(size_or_zero(path)) +
                  " decoded_input_bytes=" + std::to_string(bytes.value().size()) +
                  " exists=" + (exists ? "true" : "false"));
  return path_text(path);
}

Result<std::string> finalize_capture_screenshot(std::string_view capture_id,
                                                std::string_view pending_path) {
  Result<fs::path> base = canonical_screenshots_dir();
  if (!base) return make_error(base.error());

  std::error_code ec;
  const fs::path incoming = fs::canonical(fs::path(trim_whitespace(pending_path)), ec);
  if (ec) return make_error("Pending screenshot not found: " + ec.message());
  if (fs::is_directory(incoming, ec)) {
    return make_error("Pending screenshot not found: " + errno_text(EISDIR));
  }
  const std::uintmax_t incoming_bytes = size_or_zero(incoming);
  if (!is_within(incoming, base.value())) {
    log_backend("workspace.screenshot.finalize_outside_root",
                "capture_id=" + log_field(capture_id) + " incoming=" + path_text(incoming) +
                    " base=" + path_text(base.value()));
    return make_error(kOutsideFolder);
  }
  if (!is_pending_file(incoming, base.value())) {
    return make_error(std::string(kNotPendingScreenshotMessage));
  }

  const std::string_view id = trim_whitespace(capture_id);
  if (!is_plain_file_stem(id)) return make_error(kOutsideFolder);
  const fs::path destination = base.value() / (std::string(id) + ".png");

  // rename() over the destination replaces it in one step, and renaming a file onto itself is a
  // no-op, so the only copy of an image is never deleted before its new name exists.
  if (Status moved = move_file_replacing(incoming, destination); !moved) {
    return make_error("finalize_capture_screenshot: " + moved.error());
  }
  log_backend("workspace.screenshot.finalized",
              "capture_id=" + log_field(capture_id) + " incoming=" + path_text(incoming) +
                  " incoming_bytes=" + std::to_string(incoming_bytes) +
                  " path=" + path_text(destination) +
                  " dest_bytes=" + std::to_string(size_or_zero(destination)));
  return path_text(destination);
}

Result<std::string> save_screenshot(std::string_view capture_id, std::string_view data_url) {
  Result<std::vector<std::uint8_t>> bytes = decode_png_or_jpeg_data_url(data_url);
  if (!bytes) return make_error(bytes.error());
  log_backend("workspace.screenshot.decode",
              "capture_id=" + log_field(capture_id) +
                  " decoded_bytes=" + std::to_string(bytes.value().size()));
  Result<fs::path> dir = ensure_screenshots_dir();
  if (!dir) return make_error(dir.error());
  if (!is_plain_file_stem(capture_id)) return make_error(kOutsideFolder);

  const fs::path path = dir.value() / (std::string(capture_id) + ".png");
  if (Status written = write_file_replacing(path, bytes.value()); !written) {
    return make_error("Failed to write screenshot: " + written.error());
  }
  log_backend("workspace.screenshot.saved",
              "capture_id=" + log_field(capture_id) + " path=" + path_text(path) +
                  " saved_bytes=" + std::to_string(size_or_zero(path)));
  return path_text(path);
}

Result<ScreenshotFile> read_screenshot_file(std::string_view path) {
  Result<fs::path> base = canonical_screenshots_dir();
  if (!base) return make_error(base.error());

  std::error_code ec;
  const fs::path incoming = fs::canonical(fs::path(trim_whitespace(path)), ec);
  if (ec) return make_error("Screenshot not found: " + ec.message());
  if (!is_within(incoming, base.value())) {
    log_backend("workspace.screenshot.load_outside_root",
                "incoming=" + path_text(incoming) + " base=" + path_text(base.value()));
    return make_error(kOutsideFolder);
  }
  Result<std::vector<std::uint8_t>> bytes = read_whole_file(incoming);
  if (!bytes) return make_error("Failed to read screenshot: " + bytes.error());
  std::string mime(data_url_mime(incoming, bytes.value()));
  return ScreenshotFile{incoming, std::move(bytes).value(), std::move(mime)};
}

Result<std::string> load_screenshot_data_url(std::string_view path) {
  Result<ScreenshotFile> file = read_screenshot_file(path);
  if (!file) return make_error(file.error());
  const std::vector<std::uint8_t>& bytes = file.value().bytes;
  std::string data_url = "data:" + file.value().mime_type + ";base64,";
  data_url.reserve(data_url.size() + base64_encoded_size(bytes.size()));
  base64_append(bytes, data_url);
  log_backend("workspace.screenshot.load_data_url",
              "path=" + path_text(file.value().path) + " bytes=" + std::to_string(bytes.size()) +
                  " data_url_chars=" + std::to_string(data_url.size()));
  return data_url;
}

}  // namespace pinlo
