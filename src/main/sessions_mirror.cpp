#include "main/sessions_mirror.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>

#include "base/app_paths.h"
#include "base/atomic_file.h"
#include "base/session_log.h"

namespace pinlo {

std::filesystem::path sessions_file_path() { return pinlo_root_dir() / "sessions.json"; }

Status save_sessions_to_disk(const Json& payload) {
  const auto started = std::chrono::steady_clock::now();
  const std::filesystem::path path = sessions_file_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return make_error("Failed to create data dir: " + ec.message());
  std::string text;
  try {
    text = payload.dump(2);
  } catch (const Json::exception& error) {
    return make_error(std::string("Serialization failed: ") + error.what());
  }
  if (auto failed = replace_file_atomically(path, text)) {
    return make_error((failed->step == FileReplaceStep::Create ? "Failed to create sessions file: "
                                                               : "Failed to write sessions: ") +
                      failed->error);
  }
  const auto sessions = payload.is_object() ? payload.find("sessions") : payload.end();
  const std::size_t count = payload.is_object() && sessions != payload.end() && sessions->is_array()
                                ? sessions->size()
                                : 0;
  // Serialising and replacing the file, flush included: the figure the workspace bench reads.
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.2f", took.count());
  log_backend("workspace.sessions.saved", "path=" + log_field(path.string(), kLogPathMaxChars) +
                                              " bytes=" + std::to_string(text.size()) +
                                              " sessions=" + std::to_string(count) +
                                              " duration_ms=" + duration);
  return ok_status();
}

}  // namespace pinlo
