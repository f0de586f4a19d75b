#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pinlo {

// Where a terminal emulator is looked for: the PATH to search and the user's $TERMINAL choice.
struct TerminalEnvironment {
  std::string path;
  std::string terminal;  // empty when not set

  // PATH and TERMINAL of this process.
  static TerminalEnvironment current();
};

// The terminals tried, in order: the desktop's own choice first, the fallbacks last.
// "$TERMINAL" stands for the user's TERMINAL variable.
inline constexpr std::string_view kTerminalChain[] = {
    "xdg-terminal-exec", "$TERMINAL", "x-terminal-emulator", "gnome-terminal", "konsole",
    "xfce4-terminal",    "kitty",     "alacritty",           "xterm"};

// The argument list that makes the terminal `program` (a name or path; its file name picks the
// form) open a window titled `title` running `/bin/sh -c command_line`. A terminal we do not know
// gets the common "-e program args..." form.
std::vector<std::string> terminal_arguments(const std::string& program,
                                            std::string_view command_line,
                                            const std::optional<std::string>& title);

// Every terminal of the chain that is installed, with its arguments, in the order tried. argv[0]
// is the resolved path of the program.
std::vector<std::vector<std::string>> terminal_candidates(const TerminalEnvironment& environment,
                                                          std::string_view command_line,
                                                          const std::optional<std::string>& title);

// The longest single argument Linux passes to a program (MAX_ARG_STRLEN, its terminating NUL
// excluded); a longer one makes exec fail with "Argument list too long".
inline constexpr std::size_t kMaxArgumentBytes = 32 * 4096 - 1;

struct TerminalLaunchOptions {
  // A terminal that exits with a failure within this time counts as failed at once; one still
  // running (or done successfully, as terminals that hand the window to a server are) has started.
  std::chrono::milliseconds grace{250};
};

// Opens a new terminal window that runs `/bin/sh -c command_line`, with the first terminal of the
// chain that can be started, and returns once it has started; the window is not waited for.
// Errors: the texts of "no terminal could be started" and "the terminal failed at once".
Status open_terminal(const TerminalEnvironment& environment, std::string_view command_line,
                     const std::optional<std::string>& title,
                     const TerminalLaunchOptions& options = {});

}  // namespace pinlo
