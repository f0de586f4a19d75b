// A page's bridge message from its JSON text to the decoded arguments of a command, as the web
// bridge handles it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/command_bridge.h"
#include "fuzz_check.h"

using namespace pinlo;

namespace {

// Arguments of every type, required and optional.
const std::vector<CommandSpec>& specs() {
  static const std::vector<CommandSpec> table = {
      {"every_type",
       {{"text", ArgType::Text},
        {"count", ArgType::UnsignedInteger, true},
        {"flag", ArgType::Boolean, true},
        {"map", ArgType::Object, true},
        {"list", ArgType::List, true},
        {"any", ArgType::Any, true}},
       CommandThread::Main,
       nullptr},
      {"required",
       {{"count", ArgType::UnsignedInteger}, {"map", ArgType::Object}, {"offset", ArgType::Number}},
       CommandThread::Pool,
       nullptr},
      {"none", {}, CommandThread::Main, nullptr},
  };
  return table;
}

bool fits(const Json& value, ArgType type) {
  switch (type) {
    case ArgType::Text:
      return value.is_string();
    case ArgType::UnsignedInteger:
      return value.is_number_unsigned() ||
             (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    case ArgType::Number:
      return value.is_number();
    case ArgType::Boolean:
      return value.is_boolean();
    case ArgType::Object:
      return value.is_object();
    case ArgType::List:
      return value.is_array();
    case ArgType::Any:
      return true;
  }
  return false;
}

// Deepest nesting of arrays and objects, walked without recursion.
std::size_t nesting(const Json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> pending = {{&root, 0}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const Json& child : *value) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

// An error that echoes page text may echo a short prefix of it only.
constexpr std::size_t kLongestError = 256 + kEchoedNameMaxChars * 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<Json> parsed = parse_bridge_message(text);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().starts_with("Malformed bridge message"));
    return 0;
  }
  const Json& message = parsed.value();
  // Shallow enough to copy and print, and every string is UTF-8 (dump throws otherwise).
  FUZZ_CHECK(nesting(message) <= kBridgeMaxNesting);
  const Json copy = message;
  FUZZ_CHECK(copy == message);
  try {
    (void)message.dump();
  } catch (const Json::exception&) {
    FUZZ_CHECK(!"a parsed message holds invalid UTF-8");
  }
  if (!message.is_object()) return 0;

  if (auto command = message.find("command"); command != message.end() && command->is_string()) {
    FUZZ_CHECK(unknown_command_error(command->get_ref<const std::string&>()).size() <=
               kLongestError);
  }
  const Json args = message.contains("args") ? message["args"] : Json::object();
  for (const CommandSpec& spec : specs()) {
    const Result<CommandArgs> decoded = decode_command_args(spec, args);
    if (!decoded) {
      FUZZ_CHECK(!decoded.error().empty() && decoded.error().size() <= kLongestError);
      FUZZ_CHECK(decoded.error().find('\n') == std::string::npos);
      continue;
    }
    // Every declared key, of its type or null when optional; nothing else.
    FUZZ_CHECK(args.is_object() || args.is_null());
    FUZZ_CHECK(decoded.value().is_object() && decoded.value().size() == spec.args.size());
    for (const ArgSpec& arg : spec.args) {
      const Json& value = decoded.value().at(std::string(arg.key));
      FUZZ_CHECK(fits(value, arg.type) || (arg.optional && value.is_null()));
    }
  }
  return 0;
}
