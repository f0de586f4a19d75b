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

}  // namespace pinlo
