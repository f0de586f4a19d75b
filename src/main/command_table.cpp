#include "main/command_table.h"

#include "capture/screenshot_store.h"
#include "main/log_commands.h"

namespace pinlo {
namespace {

constexpr ArgSpec required(std::string_view key, ArgType type) { return {key, type, false}; }

const std::string& text_arg(const CommandArgs& args, const char* key) {
  return args.at(key).get_ref<const std::string&>();
}

CommandResult text_result(Result<std::string> outcome) {
  if (!outcome) return make_error(outcome.error());
  return Json(std::move(outcome).value());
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
      {"save_screenshot",
       {required("captureId", Text), required("dataUrl", Text)},
       Main,
       [](const CommandArgs& args) {
         return text_result(
             save_screenshot(text_arg(args, "captureId"), text_arg(args, "dataUrl")));
       }},
      {"persist_annotation_screenshot",
       {required("dataUrl", Text)},
       Main,
       [](const CommandArgs& args) {
         return text_result(persist_annotation_screenshot(text_arg(args, "dataUrl")));
       }},
      {"finalize_capture_screenshot",
       {required("captureId", Text), required("pendingPath", Text)},
       Main,
       [](const CommandArgs& args) {
         return text_result(finalize_capture_screenshot(text_arg(args, "captureId"),
                                                        text_arg(args, "pendingPath")));
       }},
      {"load_screenshot_data_url",
       {required("path", Text)},
       Main,
       [](const CommandArgs& args) {
         return text_result(load_screenshot_data_url(text_arg(args, "path")));
       }},
  };
}

}  // namespace pinlo
