#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace pinlo {

inline constexpr std::size_t kPageLogScopeMaxChars = 48;
inline constexpr std::size_t kPageLogMessageMaxChars = 8000;

// Writes a page's line as "scope={scope} {message}" with session-log scope "overlay_ts": the
// scope trimmed and cut to 48 characters, the message cut to 8000 characters.
void append_overlay_debug_log(std::string_view scope, std::string_view message);

// The session log's path as text, invalid UTF-8 replaced.
std::string get_overlay_session_log_path();

// Whether the session log (and so the data folder) can be written right now:
// {"available": bool, "path": text, "reason": text or null}.
Json get_session_log_status();

// Start-up line: "session_log.ready path=…", or "session_log.unavailable path=… reason=…" when
// nothing can be written there.
void log_session_log_state();

}  // namespace pinlo
