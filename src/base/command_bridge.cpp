#include "base/command_bridge.h"

#include <memory>
#include <utility>

namespace pinlo {
namespace {

std::string_view expected_name(ArgType type) {
  switch (type) {
    case ArgType::Text:
      return "a string";
    case ArgType::UnsignedInteger:
      return "u64";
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
      return "string " + value.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string unknown_command_error(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

Result<CommandArgs> decode_command_args(const CommandSpec& spec, const Json& args) {
  CommandArgs decoded = Json::object();
  const bool is_object = args.is_object();
  for (const ArgSpec& arg : spec.args) {
    const std::string key(arg.key);
    const Json* value = nullptr;
    if (is_object) {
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
