#include "main/command_table.h"

#include "main/log_commands.h"

namespace pinlo {
namespace {

constexpr ArgSpec required(std::string_view key, ArgType type) { return {key, type, false}; }

const std::string& text_arg(const CommandArgs& args, const char* key) {
  return args.at(key).get_ref<const std::string&>();
}

}  // namespace

std::vector<CommandSpec> build_command_table(AppServices& services) {
  (void)services;
  using enum ArgType;
  using enum CommandThread;
  return {
      {"append_overlay_debug_log",
       {required("scope", Text), required("message", Text)},
       Main,
       [](const CommandArgs& args) -> CommandResult {
         append_overlay_debug_log(text_arg(args, "scope"), text_arg(args, "message"));
         return Json(nullptr);
       }},
      {"get_overlay_session_log_path",
       {},
       Main,
       [](const CommandArgs&) -> CommandResult { return Json(get_overlay_session_log_path()); }},
  };
}

}  // namespace pinlo
