#pragma once

#include <nlohmann/json.hpp>

namespace pinlo {

// Key order of records is part of their contract, so every JSON value keeps insertion order.
using Json = nlohmann::ordered_json;

}  // namespace pinlo
