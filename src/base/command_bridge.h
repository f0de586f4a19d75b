#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace pinlo {

enum class CommandThread {
  Main,  // runs synchronously on the main thread, in arrival order
  Pool,  // runs on a worker; the reply is delivered on the main thread
};

enum class ArgType {
  Text,
  UnsignedInteger,  // a JSON integer from 0 to 2^64-1
  Number,           // any JSON number
  Boolean,
  Object,
  List,
  Any,
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional = false;
};

// Arguments after decoding: every declared key is present, optional ones missing from the call
// are null. Keys the command does not declare are dropped.
using CommandArgs = Json;
using CommandResult = Result<Json>;
using CommandHandler = std::function<CommandResult(const CommandArgs&)>;

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  CommandThread thread;
  CommandHandler handler;
};

// Refuses `args` that are neither an object nor null (null reads as no arguments), then checks
// them against the command's declared arguments in their declared order and stops at the first
// fault with the bridge's error text.
Result<CommandArgs> decode_command_args(const CommandSpec& spec, const Json& args);

// Where commands run. The shell supplies the real one; tests run everything inline.
class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;
  virtual void run_on_worker(std::function<void()> work) = 0;
  virtual void post_to_main(std::function<void()> task) = 0;
};

using CommandReply = std::function<void(CommandResult)>;

class CommandBridge {
 public:
  CommandBridge(std::vector<CommandSpec> table, CommandExecutor& executor);

  const CommandSpec* find(std::string_view name) const;

  // Runs one call and replies exactly once: on the calling (main) thread for main-thread
  // commands and for every rejection, through post_to_main for pool commands.
  void dispatch(std::string_view name, const Json& args, CommandReply reply) const;

 private:
  std::vector<CommandSpec> table_;
  CommandExecutor& executor_;
};

std::string unknown_command_error(std::string_view name);

// A name from a page as it is echoed in an error: its first kEchoedNameMaxChars characters, with
// "…" when it was longer.
inline constexpr std::size_t kEchoedNameMaxChars = 64;
std::string echoed_name(std::string_view name);

// Deepest nesting of arrays and objects a page message may have. Copying and printing a JSON
// value recurse once per level, so deeper values are refused before anything is built from them.
inline constexpr std::size_t kBridgeMaxNesting = 256;

// Parses the JSON text of a page message. A lone UTF-16 surrogate escape or invalid UTF-8 is read
// as U+FFFD; text that is not JSON, or nests deeper than kBridgeMaxNesting, is refused.
Result<Json> parse_bridge_message(std::string_view text);

// How a JSON value that did not fit is named in argument errors, e.g. `string "5"`, `sequence`.
std::string describe_unexpected(const Json& value);

}  // namespace pinlo
