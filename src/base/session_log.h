#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace pinlo {

// Files above this size are moved to the ".prev" generation before the next line is written.
inline constexpr std::uintmax_t kSessionLogRotateBytes = 4 * 1024 * 1024;

// "logs/overlay-session.log" inside the application data folder.
std::filesystem::path overlay_session_log_path();

// The longest scope and message a log line keeps, in characters; the rest is cut and marked.
inline constexpr std::size_t kLogScopeMaxChars = 64;
inline constexpr std::size_t kLogMessageMaxChars = 8192;
// The longest value of one field that came from a page, in characters.
inline constexpr std::size_t kLogFieldMaxChars = 256;
inline constexpr std::size_t kLogPathMaxChars = 1024;

// Makes a text safe for one line of a log file or a terminal: each line feed becomes "\n", each
// carriage return "\r", each tab "\t", every other control character (C0, DEL, C1) and every byte
// that is not UTF-8 "\xNN" (or "\u00NN" for C1 characters). Nothing else changes.
std::string sanitize_log_line(std::string_view text);

// A value from a page as it goes into a log detail: at most `max_chars` characters, then "…".
std::string log_field(std::string_view value, std::size_t max_chars = kLogFieldMaxChars);

// Appends "[{ms}] [{scope}] {message}" to the session log with one write; overlong scopes and
// messages are cut. The size check and the move to ".prev" happen under an exclusive lock on the
// file, so concurrent writers (threads or processes) never rotate the same generation twice.
// Never fails: a line that cannot be written is lost and nothing else happens.
void append_session_log(std::string_view scope, std::string_view message);

// Whether the session log can be written: makes the folder and opens the file for appending.
// Empty when it can, else why not.
std::string session_log_unavailable_reason();

// Writes "[pinlo-core][{ms}] {key} {detail}" to standard error and "{key} {detail}" to the session
// log with scope "core".
void log_backend(std::string_view key, std::string_view detail);

// Milliseconds since the Unix epoch, 0 for a clock before 1970.
long long unix_millis_now();

}  // namespace pinlo
