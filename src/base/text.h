#pragma once

#include <string>
#include <string_view>

namespace pinlo {

// Removes leading and trailing Unicode-agnostic ASCII and common Unicode whitespace.
std::string_view trim_whitespace(std::string_view text);

// The first `max_chars` Unicode scalar values of a UTF-8 text; never splits a character.
// Invalid bytes count as one character each.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);

// The text with invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace pinlo
