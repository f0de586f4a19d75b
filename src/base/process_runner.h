#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pinlo {

// How a finished child ended and what it wrote. Exactly one of exit_code and signal is set.
struct ChildOutcome {
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::string standard_output;
  std::string standard_error;

  bool succeeded() const { return exit_code == 0; }
};

struct ChildOptions {
  // Written to the child's standard input, which is then closed. Without it the child reads
  // /dev/null (or our own input when streams are inherited).
  std::optional<std::string> input;
  // Captures standard output and error; when false the child shares ours.
  bool capture_output = true;
};

// Runs `argv` (argv[0] looked up on PATH when it has no slash) without a shell and waits for it.
// The error is the system's reason when the program cannot be started.
Result<ChildOutcome> run_child(const std::vector<std::string>& argv,
                               const ChildOptions& options = {});

// Starts `argv` and returns without waiting; the child is reaped in the background. Its
// standard streams are /dev/null. The error is the system's reason it could not be started.
Status spawn_detached(const std::vector<std::string>& argv);

// The first executable file called `name` on PATH, or nullopt.
std::optional<std::string> find_on_path(std::string_view name);

// "exit status: 1" or "signal: 9 (SIGKILL)", the way the system describes a finished process.
std::string describe_exit(const ChildOutcome& outcome);

// The text of an errno value.
std::string system_error_text(int error_number);

}  // namespace pinlo
