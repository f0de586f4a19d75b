/*
 * Builds the table through which a page controls the one window its table is bound to. Each entry
 * pairs a command name and argument specs with a closure that calls the shell using the bound
 * label. A call first passes the label check in the shared wrapper, then any range checks, and
 * only then reaches the shell. Commands that change the window answer null on success, queries
 * answer a JSON value, and failures come back as an error.
 */
#include "main/window_commands.h"

#include <cmath>
#include <memory>
#include <utility>

#include "shell/window_shell.h"

namespace pinlo {
namespace {

// The last field marks whether the argument may be left out.
constexpr ArgSpec required(std::string_view key, ArgType type) { return {key, type, false}; }
constexpr ArgSpec optional(std::string_view key, ArgType type) { return {key, type, true}; }

// Turns a shell status into a command answer: its error is passed on, and success becomes JSON
// null because there is no value to report.
CommandResult nothing(const Status& status) {
  if (!status) return make_error(status.error());
  return Json(nullptr);
}

std::string invalid_value(std::string_view command, std::string_view key, const Json& value,
                          std::string_view expected) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: invalid value: " + describe_unexpected(value) + ", expected " + std::string(expected);
}

// Returns the error text, or nothing when the value fits. The unsigned test comes first because
// reading a negative number as uint64 would wrap it to a huge value. So 1 and 32767 pass, while 0,
// -5, 32768 and 800.5 are refused.
std::optional<std::string> extent_error(std::string_view command, const CommandArgs& args,
                                        const char* key) {
  const Json& value = args.at(key);
  const bool fits = value.is_number_unsigned() && value.get<std::uint64_t>() >= 1 &&
                    value.get<std::uint64_t>() <= kMaxWindowExtent;
  if (fits) return std::nullopt;
  return invalid_value(command, key, value,
                       "a size from 1 to " + std::to_string(kMaxWindowExtent) + " points");
}

// Fractions and negative positions are accepted: -32767 and 10.5 pass, 32767.5 does not. The value
// is read as a double without a type test, so the argument must already be known to be a number.
std::optional<std::string> offset_error(std::string_view command, const CommandArgs& args,
                                        const char* key) {
  const Json& value = args.at(key);
  const double number = value.get<double>();
  if (std::isfinite(number) && std::fabs(number) <= kMaxWindowOffset) return std::nullopt;
  // The limits are written out in this text, so it has to change together with kMaxWindowOffset.
  return invalid_value(command, key, value, "a position from -32767 to 32767 points");
}

// Divides the monitor's frame by its scale to get logical points, without rounding: a width of
// 3840 at scale 2 gives 1920.
Json monitor_json(const MonitorInfo& monitor) {
  // A zero or negative scale divides by 1 instead, while scaleFactor below still reports the raw
  // value.
  const double scale = monitor.scale > 0 ? monitor.scale : 1.0;
  Json result = Json::object();
  result["x"] = monitor.x / scale;
  result["y"] = monitor.y / scale;
  result["width"] = monitor.width / scale;
  result["height"] = monitor.height / scale;
  result["scaleFactor"] = monitor.scale;
  return result;
}

}  // namespace

// The closures keep a plain pointer to the shell, so `windows` must outlive the returned table.
// The label is moved into an immutable string that the closures own jointly, so it lives as long
// as any of them.
std::vector<CommandSpec> build_window_command_table(WindowShell& windows, std::string label) {
  using enum ArgType;
  using enum CommandThread;
  auto shared_label = std::make_shared<const std::string>(std::move(label));
  WindowShell* shell = &windows;

  // A page names no window: every command acts on the window showing the page. A `label` in the
  // arguments is refused rather than ignored, so that a page cannot believe it reached another.
  auto own = [](std::string_view command, std::vector<ArgSpec> args, auto operation) {
    // Declared with type Any so that a label of whatever type gets the explanation below, not a
    // type error. A null label passes.
    args.push_back(optional("label", Any));
    return CommandSpec{command, std::move(args), Main,
                       [command, operation](const CommandArgs& decoded) -> CommandResult {
                         if (!decoded.at("label").is_null()) {
                           return make_error("command " + std::string(command) +
                                             " acts on the calling page's own window and takes "
                                             "no label");
                         }
                         return operation(decoded);
                       }};
  };
  // Asks the shell anew on each call, so size and position queries see the current geometry, and a
  // window that has gone becomes an error.
  auto geometry_of = [shell, shared_label]() -> Result<WindowGeometry> {
    const std::optional<WindowGeometry> geometry = shell->geometry(*shared_label);
    if (!geometry) return make_error("window not found: " + *shared_label);
    return *geometry;
  };

  return {
      own("show_window", {},
          [shell, shared_label](const CommandArgs&) {
            return nothing(shell->show(*shared_label));
          }),
      own("hide_window", {},
          [shell, shared_label](const CommandArgs&) {
            return nothing(shell->hide(*shared_label));
          }),
      own("focus_window", {},
          [shell, shared_label](const CommandArgs&) {
            return nothing(shell->set_focus(*shared_label));
          }),
      own("center_window", {},
          [shell, shared_label](const CommandArgs&) {
            return nothing(shell->center(*shared_label));
          }),
      own("set_window_position", {required("x", Number), required("y", Number)},
          [shell, shared_label](const CommandArgs& args) -> CommandResult {
            // Both coordinates are checked before the shell is called, so x=10 with y=40000 moves
            // nothing.
            for (const char* key : {"x", "y"}) {
              if (auto error = offset_error("set_window_position", args, key)) {
                return make_error(*error);
              }
            }
            return nothing(shell->set_position(*shared_label, args.at("x").get<double>(),
                                               args.at("y").get<double>()));
          }),
      own("set_window_size",
          {required("width", UnsignedInteger), required("height", UnsignedInteger)},
          [shell, shared_label](const CommandArgs& args) -> CommandResult {
            // Passing this check also guarantees that the narrowing to unsigned below loses
            // nothing.
            for (const char* key : {"width", "height"}) {
              if (auto error = extent_error("set_window_size", args, key)) {
                return make_error(*error);
              }
            }
            return nothing(shell->set_size(*shared_label, args.at("width").get<unsigned>(),
                                           args.at("height").get<unsigned>()));
          }),
      own("set_window_resizable", {required("resizable", Boolean)},
          [shell, shared_label](const CommandArgs& args) {
            return nothing(shell->set_resizable(*shared_label, args.at("resizable").get<bool>()));
          }),
      own("get_window_size", {},
          [geometry_of](const CommandArgs&) -> CommandResult {
            Result<WindowGeometry> geometry = geometry_of();
            if (!geometry) return make_error(geometry.error());
            return Json{{"width", geometry.value().width}, {"height", geometry.value().height}};
          }),
      own("get_window_position", {},
          [geometry_of](const CommandArgs&) -> CommandResult {
            Result<WindowGeometry> geometry = geometry_of();
            if (!geometry) return make_error(geometry.error());
            return Json{{"x", geometry.value().x}, {"y", geometry.value().y}};
          }),
      own("is_window_visible", {},
          [shell, shared_label](const CommandArgs&) -> CommandResult {
            const std::optional<bool> visible = shell->is_visible(*shared_label);
            // No value means there is no such window, which differs from false for a hidden one.
            if (!visible) return make_error("window not found: " + *shared_label);
            return Json(*visible);
          }),
      own("get_window_monitor", {},
          [shell, shared_label](const CommandArgs&) -> CommandResult {
            // Tested separately so that a missing window is an error, while an existing window
            // whose monitor is unknown answers null.
            if (!shell->window_exists(*shared_label)) {
              return make_error("window not found: " + *shared_label);
            }
            const std::optional<MonitorInfo> monitor = shell->current_monitor(*shared_label);
            return monitor ? monitor_json(*monitor) : Json(nullptr);
          }),
  };
}

}  // namespace pinlo
