#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pinlo {

// Files above this size are moved to the ".prev" generation before the next line is written.
inline constexpr std::uintmax_t kSessionLogRotateBytes = 4 * 1024 * 1024;

// "logs/overlay-session.log" inside the application data folder.
std::filesystem::path overlay_session_log_path();

// Replaces each line feed with "\n" and each carriage return with "\r" (two characters each).
std::string sanitize_log_line(std::string_view text);

// Appends "[{ms}] [{scope}] {message}" to the session log with one write. Never fails: a line that
// cannot be written is lost and nothing else happens.
void append_session_log(std::string_view scope, std::string_view message);

// Writes "[pinlo-core][{ms}] {key} {detail}" to standard error and "{key} {detail}" to the session
// log with scope "core".
void log_backend(std::string_view key, std::string_view detail);

// Milliseconds since the Unix epoch, 0 for a clock before 1970.
long long unix_millis_now();

}  // namespace pinlo
