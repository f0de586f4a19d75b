#include "base/command_bridge.h"

#include <memory>
#include <utility>

#include "base/text.h"

namespace pinlo {
namespace {

std::string_view expected_name(ArgType type) {
  switch (type) {
    case ArgType::Text:
      return "a string";
    case ArgType::UnsignedInteger:
      return "u64";
    case ArgType::Number:
      return "f64";
    case ArgType::Boolean:
      return "a boolean";
    case ArgType::Object:
      return "a map";
    case ArgType::List:
      return "a sequence";
    case ArgType::Any:
      return "any value";
  }
  return "a value";
}

// Empty when the value fits the type, else the detail of the argument error.
std::optional<std::string> type_mismatch(const Json& value, ArgType type) {
  bool fits = false;
  switch (type) {
    case ArgType::Text:
      fits = value.is_string();
      break;
    case ArgType::UnsignedInteger:
      if (value.is_number_integer() && !value.is_number_unsigned() && value.get<long long>() < 0) {
        return "invalid value: " + describe_unexpected(value) + ", expected u64";
      }
      fits = value.is_number_unsigned() || value.is_number_integer();
      break;
    case ArgType::Number:
      fits = value.is_number();
      break;
    case ArgType::Boolean:
      fits = value.is_boolean();
      break;
    case ArgType::Object:
      fits = value.is_object();
      break;
    case ArgType::List:
      fits = value.is_array();
      break;
    case ArgType::Any:
      fits = true;
      break;
  }
  if (fits) return std::nullopt;
  return "invalid type: " + describe_unexpected(value) + ", expected " +
         std::string(expected_name(type));
}

constexpr std::string_view kMalformedMessage = "Malformed bridge message";

// The code unit of the "\\uXXXX" escape whose backslash is at text[at], or -1 when there is none.
long escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const char c = text[k];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high_surrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

struct MessageScan {
  bool too_deep = false;
  std::vector<std::size_t> lone_surrogates;  // offsets of escapes that pair with nothing
};

// One pass over the text: nesting depth outside strings, and surrogate escapes inside them.
// Malformed text is left for the parser to refuse.
MessageScan scan_message(std::string_view text) {
  MessageScan scan;
  std::size_t depth = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '[' || c == '{') {
      if (++depth > kBridgeMaxNesting) {
        scan.too_deep = true;
        return scan;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == '"') {
      ++i;
      while (i < text.size()) {
        const std::size_t stop = text.find_first_of("\"\\", i);
        if (stop == std::string_view::npos) return scan;
        if (text[stop] == '"') {
          i = stop;
          break;
        }
        const long unit = escaped_unit(text, stop);
        if (unit < 0) {
          i = stop + 2;  // a two-character escape, or one the parser refuses
        } else if (is_high_surrogate(unit) && is_low_surrogate(escaped_unit(text, stop + 6))) {
          i = stop + 12;
        } else {
          if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            scan.lone_surrogates.push_back(stop);
          }
          i = stop + 6;
        }
      }
    }
    ++i;
  }
  return scan;
}

}  // namespace

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      // Echoed back to the page: a prefix is enough to recognise a long text.
      return "string " + Json(echoed_name(value.get_ref<const std::string&>()))
                             .dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string echoed_name(std::string_view name) {
  const std::string_view kept = utf8_prefix(name, kEchoedNameMaxChars);
  std::string echoed(kept);
  if (kept.size() < name.size()) echoed += "\u2026";
  return echoed;
}

std::string unknown_command_error(std::string_view name) {
  return "command " + echoed_name(name) + " not found";
}

Result<Json> parse_bridge_message(std::string_view text) {
  const MessageScan scan = scan_message(text);
  if (scan.too_deep) {
    return make_error(std::string(kMalformedMessage) + ": nested deeper than " +
                      std::to_string(kBridgeMaxNesting) + " levels");
  }
  std::string repaired;
  if (!scan.lone_surrogates.empty()) {
    repaired.reserve(text.size());
    std::size_t copied = 0;
    for (const std::size_t at : scan.lone_surrogates) {
      repaired.append(text.substr(copied, at - copied)).append("\\ufffd");
      copied = at + 6;
    }
    repaired.append(text.substr(copied));
    text = repaired;
  }
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded()) {
    // Invalid UTF-8 is the one fault that replacement characters mend.
    message = Json::parse(utf8_lossy(text), nullptr, false);
  }
  if (message.is_discarded()) return make_error(std::string(kMalformedMessage));
  return message;
}

Result<CommandArgs> decode_command_args(const CommandSpec& spec, const Json& args) {
  // Missing arguments and null mean the same; anything else must be an object.
  if (!args.is_object() && !args.is_null()) {
    return make_error("invalid args for command `" + std::string(spec.name) +
                      "`: invalid type: " + describe_unexpected(args) + ", expected a map");
  }
  CommandArgs decoded = Json::object();
  for (const ArgSpec& arg : spec.args) {
    const std::string key(arg.key);
    const Json* value = nullptr;
    if (args.is_object()) {
      if (auto it = args.find(key); it != args.end()) value = &*it;
    }
    if (value == nullptr || (arg.optional && value->is_null())) {
      if (!arg.optional) {
        return make_error("command " + std::string(spec.name) + " missing required key " + key);
      }
      decoded[key] = nullptr;
      continue;
    }
    if (auto detail = type_mismatch(*value, arg.type)) {
      return make_error("invalid args `" + key + "` for command `" + std::string(spec.name) +
                        "`: " + *detail);
    }
    decoded[key] = *value;
  }
  return decoded;
}

CommandBridge::CommandBridge(std::vector<CommandSpec> table, CommandExecutor& executor)
    : table_(std::move(table)), executor_(executor) {}

const CommandSpec* CommandBridge::find(std::string_view name) const {
  for (const CommandSpec& spec : table_) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

void CommandBridge::dispatch(std::string_view name, const Json& args, CommandReply reply) const {
  const CommandSpec* spec = find(name);
  if (spec == nullptr) {
    reply(make_error(unknown_command_error(name)));
    return;
  }
  if (spec->thread == CommandThread::Main) {
    Result<CommandArgs> decoded = decode_command_args(*spec, args);
    if (!decoded) {
      reply(make_error(decoded.error()));
      return;
    }
    reply(spec->handler(decoded.value()));
    return;
  }
  // Pool: decoding and the work both happen on a worker. The reply is moved into the task posted
  // back, so it is used and released on the main thread only.
  executor_.run_on_worker([this, spec, args, reply = std::move(reply)]() mutable {
    Result<CommandArgs> decoded = decode_command_args(*spec, args);
    CommandResult outcome =
        decoded ? spec->handler(decoded.value()) : CommandResult(make_error(decoded.error()));
    executor_.post_to_main([reply = std::move(reply),
                            outcome = std::make_shared<CommandResult>(std::move(outcome))]() {
      reply(std::move(*outcome));
    });
  });
}

}  // namespace pinlo
