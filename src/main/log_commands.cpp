#include "main/log_commands.h"

#include "base/session_log.h"
#include "base/text.h"

namespace pinlo {

void append_overlay_debug_log(std::string_view scope, std::string_view message) {
  const std::string_view kept_scope = utf8_prefix(trim_whitespace(scope), kPageLogScopeMaxChars);
  const std::string_view kept_message = utf8_prefix(message, kPageLogMessageMaxChars);
  std::string line;
  line.reserve(kept_scope.size() + kept_message.size() + 8);
  line.append("scope=").append(kept_scope).append(" ").append(kept_message);
  append_session_log("overlay_ts", line);
}

std::string get_overlay_session_log_path() {
  return utf8_lossy(overlay_session_log_path().native());
}

Json get_session_log_status() {
  const std::string reason = session_log_unavailable_reason();
  Json status = Json::object();
  status["available"] = reason.empty();
  status["path"] = get_overlay_session_log_path();
  status["reason"] = reason.empty() ? Json(nullptr) : Json(utf8_lossy(reason));
  return status;
}

void log_session_log_state() {
  const std::string path = overlay_session_log_path().string();
  const std::string reason = session_log_unavailable_reason();
  if (reason.empty()) {
    log_backend("session_log.ready", "path=" + path);
  } else {
    log_backend("session_log.unavailable", "path=" + path + " reason=" + reason +
                                               " (nothing will be kept in the data folder)");
  }
}

}  // namespace pinlo
