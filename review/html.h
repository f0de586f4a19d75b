#pragma once

#include <string>
#include <string_view>

namespace review {

// Text made safe for HTML element content and quoted attribute values.
std::string escape_html(std::string_view text);
// A query parameter value, percent-encoded.
std::string encode_query_value(std::string_view text);

}  // namespace review
