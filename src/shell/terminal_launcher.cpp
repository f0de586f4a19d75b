/*
 * Finds an installed terminal emulator and starts it detached, running a shell command. The chain
 * of names is resolved against PATH into complete argument lists, which are then spawned in order
 * until one starts. The child is polled for a short grace period to catch an immediate failure,
 * and a background thread collects it if it runs longer. A terminal that cannot be spawned leads
 * on to the next, whereas one that starts and then fails ends the attempt with an error.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/process_runner.h"
#include "base/texts.h"
#include "shell/terminal.h"

extern char** environ;

namespace pinlo {
namespace {

bool is_executable_file(const std::string& path) {
  // stat follows symbolic links, so a link to a program passes. The regular-file test matters
  // because directories usually carry the execute bit too and would satisfy access alone.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// `name` resolved the way exec would: a name with a slash as it is, anything else on `path`.
std::optional<std::string> resolve_program(std::string_view name, std::string_view path) {
  // This is how an unset TERMINAL drops out of the chain.
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string candidate(name);
    if (is_executable_file(candidate)) return candidate;
    return std::nullopt;
  }
  std::string_view rest = path;
  // An empty entry means the current directory, as in exec. With the path "/usr/bin::/bin" and the
  // name "xterm" the candidates are "/usr/bin/xterm", "./xterm" and "/bin/xterm". On the last
  // entry `colon` is npos, so substr takes all that remains and the loop ends after testing it.
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    std::string candidate;
    candidate.append(dir.empty() ? std::string_view(".") : dir).append("/").append(name);
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Starts `argv` (argv[0] a path) in a session of its own with /dev/null as its standard streams.
Result<pid_t> start_detached(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  for (int target : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                     target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  // A blocked signal mask and ignored signals survive exec, so both are reset here; otherwise the
  // terminal and its shell would inherit whatever this process had set.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Its own session: the window outlives us and our own terminal's signals do not reach it.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which must stay unchanged until posix_spawn
  // returns. The cast only satisfies its signature, as it does not write to the arguments.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself and does not report through errno. On success the
  // caller must have the child waited for, which status_within does.
  if (error != 0) return make_error(system_error_text(error));
  return pid;
}

// The child's status if it ended within `grace`, else nullopt (it is then reaped later, in the
// background).
std::optional<int> status_within(pid_t pid, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // waitpid comes before the deadline test, so even a grace of zero looks once. With 250 ms and 5
  // ms sleeps there are at most about 50 looks.
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    // A status of 0 decodes as a normal exit with code 0, so open_terminal takes this case as a
    // successful start.
    if (done < 0 && errno != EINTR) return 0;  // reaped elsewhere: nothing more to learn
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The blocking wait keeps the child from staying a zombie once it ends. The thread captures only
  // the pid, so it depends on nothing in this frame.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

}  // namespace

TerminalEnvironment TerminalEnvironment::current() {
  const char* path = std::getenv("PATH");
  return TerminalEnvironment{path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin",
                             environment_value("TERMINAL")};
}

std::vector<std::string> terminal_arguments(const std::string& program,
                                            std::string_view command_line,
                                            const std::optional<std::string>& title) {
  // Only the last path component picks the form, and links are not followed: "/usr/bin/kitty"
  // gives "kitty", but a link named x-terminal-emulator gets the default form whatever it points
  // to.
  const std::string name = std::filesystem::path(program).filename().string();
  // The command line stays a single argument for sh to parse, so it needs no quoting here. For
  // konsole with the title "Logs" the result is konsole, -p, tabtitle=Logs, -e, /bin/sh, -c,
  // command line.
  const std::vector<std::string> shell{"/bin/sh", "-c", std::string(command_line)};
  std::vector<std::string> argv{program};
  const auto add = [&argv](std::initializer_list<std::string> items) {
    argv.insert(argv.end(), items);
  };
  const auto add_shell = [&argv, &shell] { argv.insert(argv.end(), shell.begin(), shell.end()); };

  if (name == "xdg-terminal-exec") {
    // Older versions of the launcher take no options, so the title is left to the terminal.
    add_shell();
  } else if (name == "gnome-terminal") {
    if (title) add({"--title=" + *title});
    add({"--"});
    add_shell();
  } else if (name == "konsole") {
    if (title) add({"-p", "tabtitle=" + *title});
    add({"-e"});
    add_shell();
  } else if (name == "xfce4-terminal") {
    if (title) add({"--title=" + *title});
    add({"-x"});
    add_shell();
  } else if (name == "kitty") {
    if (title) add({"--title", *title});
    add_shell();
  } else if (name == "alacritty") {
    if (title) add({"--title", *title});
    add({"-e"});
    add_shell();
  } else {
    // x-terminal-emulator (Debian's alternative, which must accept -T and -e), xterm and the
    // many terminals that follow it.
    if (title) add({"-T", *title});
    add({"-e"});
    add_shell();
  }
  return argv;
}

std::vector<std::vector<std::string>> terminal_candidates(const TerminalEnvironment& environment,
                                                          std::string_view command_line,
                                                          const std::optional<std::string>& title) {
  std::vector<std::vector<std::string>> candidates;
  for (std::string_view entry : kTerminalChain) {
    // The user's choice may be a bare name or a path. If it names a terminal that is also in the
    // chain, that terminal appears twice in the result.
    const std::string_view name = entry == "$TERMINAL" ? environment.terminal : entry;
    if (auto program = resolve_program(name, environment.path)) {
      std::vector<std::string> argv = terminal_arguments(*program, command_line, title);
      argv.front() = *program;
      candidates.push_back(std::move(argv));
    }
  }
  return candidates;
}

Status open_terminal(const TerminalEnvironment& environment, std::string_view command_line,
                     const std::optional<std::string>& title,
                     const TerminalLaunchOptions& options) {
  // Checked before anything is spawned, since the same argument would fail with every terminal.
  // 131071 bytes pass and 131072 are refused.
  if (command_line.size() > kMaxArgumentBytes) {
    return make_error(command_too_long_text(command_line.size(), kMaxArgumentBytes));
  }
  // Stays as it is when no candidate is found; otherwise the last failure to start replaces it.
  std::string last_error(kNoTerminalFoundReason);
  for (const std::vector<std::string>& argv :
       terminal_candidates(environment, command_line, title)) {
    auto started = start_detached(argv);
    if (!started) {
      last_error = argv.front() + ": " + started.error();
      continue;  // installed but not startable: the next one may be
    }
    const std::optional<int> status = status_within(started.value(), options.grace);
    // No status means the terminal is still running, which counts as started. Death by a signal
    // counts as failure, like a non-zero exit code. The next terminal is not tried then, because
    // the command may already have run.
    if (status && !(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) {
      return make_error(std::string(kTerminalCommandFailedMessage));
    }
    return ok_status();
  }
  return make_error(terminal_open_failed_text(last_error));
}

}  // namespace pinlo
