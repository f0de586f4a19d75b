#include "base/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

extern char** environ;

namespace pinlo {
namespace {

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return make_error(system_error_text(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// posix_spawn attributes and file actions, released when done.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // The child starts with default signal handling and nothing blocked, whatever this thread
    // has set up (we block SIGPIPE while feeding a child, GLib may ignore others).
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

Result<pid_t> spawn(const std::vector<std::string>& argv, SpawnSetup& setup) {
  if (argv.empty()) return make_error("no program given");
  std::vector<char*> args = c_argv(argv);
  pid_t pid = 0;
  const int error =
      ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environ);
  if (error != 0) return make_error(system_error_text(error));
  return pid;
}

// Blocks SIGPIPE in this thread so that a child closing its input early gives EPIPE instead of
// ending the whole process; a pending SIGPIPE is consumed before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &previous_);
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1 && sigismember(&previous_, SIGPIPE) == 0) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_set_{};
  sigset_t previous_{};
};

// Feeds `input` to the child and collects its output until every pipe is closed.
void pump(Fd& input_fd, std::string_view input, Fd& out_fd, std::string& out, Fd& err_fd,
          std::string& err) {
  if (input_fd.get() >= 0) ::fcntl(input_fd.get(), F_SETFL, O_NONBLOCK);
  std::array<char, 16384> buffer{};
  while (input_fd.get() >= 0 || out_fd.get() >= 0 || err_fd.get() >= 0) {
    std::array<pollfd, 3> fds{
        {{input_fd.get(), POLLOUT, 0}, {out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      if (input.empty()) {
        input_fd.reset();
      } else {
        const ssize_t written = ::write(input_fd.get(), input.data(), input.size());
        if (written > 0) {
          input.remove_prefix(static_cast<std::size_t>(written));
          if (input.empty()) input_fd.reset();
        } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
          input_fd.reset();  // the child stopped reading; it will say so in its status
        }
      }
    }
    const std::array<std::pair<Fd*, std::string*>, 2> outputs{{{&out_fd, &out}, {&err_fd, &err}}};
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      if (fds[i + 1].revents == 0) continue;
      auto [fd, text] = outputs[i];
      const ssize_t count = ::read(fd->get(), buffer.data(), buffer.size());
      if (count > 0) {
        text->append(buffer.data(), static_cast<std::size_t>(count));
      } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd->reset();
      }
    }
  }
}

ChildOutcome wait_for(pid_t pid) {
  ChildOutcome outcome;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      outcome.exit_code = -1;  // someone else reaped it; nothing more is known
      return outcome;
    }
  }
  if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

}  // namespace

std::string system_error_text(int error_number) {
  return std::system_category().message(error_number) + " (os error " +
         std::to_string(error_number) + ")";
}

Result<ChildOutcome> run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
  SpawnSetup setup;
  Pipe input;
  Pipe output;
  Pipe errors;
  if (options.input) {
    auto created = make_pipe();
    if (!created) return Error{created.error()};
    input = std::move(created).value();
    posix_spawn_file_actions_adddup2(&setup.actions, input.read.get(), STDIN_FILENO);
  } else if (options.capture_output) {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.capture_output) {
    for (auto [pipe, target] : {std::pair{&output, STDOUT_FILENO}, {&errors, STDERR_FILENO}}) {
      auto created = make_pipe();
      if (!created) return Error{created.error()};
      *pipe = std::move(created).value();
      posix_spawn_file_actions_adddup2(&setup.actions, pipe->write.get(), target);
    }
  }

  SigpipeBlock no_sigpipe;
  auto pid = spawn(argv, setup);
  if (!pid) return Error{pid.error()};
  input.read.reset();
  output.write.reset();
  errors.write.reset();

  std::string out;
  std::string err;
  pump(input.write, options.input.value_or(""), output.read, out, errors.read, err);
  ChildOutcome outcome = wait_for(pid.value());
  outcome.standard_output = std::move(out);
  outcome.standard_error = std::move(err);
  return outcome;
}

Status spawn_detached(const std::vector<std::string>& argv) {
  SpawnSetup setup;
  for (int target : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                     target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  // Its own session, so that it outlives us and our terminal's signals do not reach it.
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  auto pid = spawn(argv, setup);
  if (!pid) return Error{pid.error()};
  std::thread([child = pid.value()] { (void)wait_for(child); }).detach();
  return ok_status();
}

std::optional<std::string> find_on_path(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = colon == 0 ? std::string_view(".") : rest.substr(0, colon);
    std::string candidate;
    candidate.append(dir).append("/").append(name);
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::string describe_exit(const ChildOutcome& outcome) {
  if (outcome.signal) {
    const char* name = ::sigabbrev_np(*outcome.signal);
    std::string text = "signal: " + std::to_string(*outcome.signal);
    if (name != nullptr) text += std::string(" (SIG") + name + ")";
    return text;
  }
  return "exit status: " + std::to_string(outcome.exit_code.value_or(-1));
}

}  // namespace pinlo
