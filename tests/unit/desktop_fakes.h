/*
 * Stands in for the desktop so that shell code can be tested without one. The permission fake
 * replays scripted answers, and the window fake keeps two windows in memory and logs what was done
 * to them in `calls`, where a test can check the order. Failures are switched on through public
 * fields before the code under test runs. The fixture adds a temporary data folder, resets the
 * process-wide flags and replaces PATH, so programs the code starts by name are shell scripts the
 * test wrote.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/app_flags.h"
#include "base/session_log.h"
#include "shell/screen_recording_permission.h"
#include "shell/window_shell.h"
#include "test_env.h"

namespace pinlo::testing {

// Answers scripted in order; once a script runs out, its last answer repeats.
class FakeScreenRecordingPermission final : public ScreenRecordingPermission {
 public:
  // A script must hold at least one answer, because next() reads the front without checking. The
  // default of a single false refuses forever.
  std::deque<bool> preflights{false};
  std::deque<bool> requests{false};
  std::string kind = "x11";
  int preflight_calls = 0;
  int request_calls = 0;

  std::string access_kind() override { return kind; }

  bool preflight() override {
    ++preflight_calls;
    return next(preflights);
  }
  bool request() override {
    ++request_calls;
    return next(requests);
  }

 private:
  // The last answer is never popped: {false, true} gives false once and true from then on.
  static bool next(std::deque<bool>& script) {
    const bool answer = script.front();
    if (script.size() > 1) script.pop_front();
    return answer;
  }
};

// Two windows in memory. Every operation is recorded as a line such as "hide overlay" or
// "emit overlay-will-show {...}"; posted tasks wait until run_posted().
class FakeWindowShell final : public WindowShell {
 public:
  // A window starts hidden and on no monitor, so current_monitor() gives nothing until a test sets
  // one.
  struct Window {
    bool visible = false;
    std::optional<MonitorInfo> monitor;
    WindowGeometry geometry;
    bool resizable = true;
  };
  std::map<std::string, Window, std::less<>> windows{{"main", {}}, {"overlay", {}}};
  std::optional<MonitorInfo> primary = MonitorInfo{0, 0, 1920, 1080, 1.0};
  // An entry is the operation and its label without further detail: "size main" fails every size
  // for that window, and "emit overlay-will-show" fails that event whatever its payload.
  std::set<std::string, std::less<>> failing;  // operation names that fail, e.g. "show main"
  bool rebuild_fails = false;
  bool visibility_query_fails = false;
  std::vector<std::string> calls;
  std::deque<std::function<void()>> posted;
  // Runs posted tasks at once, for code that waits on the worker for its task to have run.
  bool run_posted_at_once = false;

  bool window_exists(std::string_view label) override { return windows.contains(label); }
  std::optional<bool> is_visible(std::string_view label) override {
    auto it = windows.find(label);
    // A missing window and a failed query look the same to the caller: neither says visible or
    // hidden.
    if (it == windows.end() || visibility_query_fails) return std::nullopt;
    return it->second.visible;
  }
  Status show(std::string_view label) override {
    return operate("show", label, [](Window& w) { w.visible = true; });
  }
  Status hide(std::string_view label) override {
    return operate("hide", label, [](Window& w) { w.visible = false; });
  }
  Status unminimize(std::string_view label) override {
    return operate("unminimize", label, [](Window&) {});
  }
  Status set_focus(std::string_view label) override {
    return operate("focus", label, [](Window&) {});
  }
  Status set_size(std::string_view label, unsigned width, unsigned height) override {
    return operate(
        "size", label,
        [&](Window& w) {
          w.geometry.width = width;
          w.geometry.height = height;
        },
        " " + std::to_string(width) + "x" + std::to_string(height));
  }
  Status set_position(std::string_view label, double x, double y) override {
    // A stream prints 12.5 as "12.5", where std::to_string would give "12.500000" and make the
    // recorded lines awkward to compare.
    std::ostringstream at;
    at << " " << x << "," << y;
    return operate(
        "position", label,
        [&](Window& w) {
          w.geometry.x = x;
          w.geometry.y = y;
        },
        at.str());
  }
  Status center(std::string_view label) override {
    return operate("center", label, [](Window&) {});
  }
  Status set_resizable(std::string_view label, bool resizable) override {
    return operate(
        "resizable", label, [resizable](Window& w) { w.resizable = resizable; },
        resizable ? " true" : " false");
  }
  std::optional<WindowGeometry> geometry(std::string_view label) override {
    auto it = windows.find(label);
    if (it == windows.end()) return std::nullopt;
    return it->second.geometry;
  }
  std::optional<MonitorInfo> current_monitor(std::string_view label) override {
    auto it = windows.find(label);
    return it == windows.end() ? std::nullopt : it->second.monitor;
  }
  std::optional<MonitorInfo> primary_monitor() override { return primary; }
  void activate_application() override { calls.push_back("activate"); }
  Status main_window() override {
    if (windows.contains("main")) return ok_status();
    // Recorded before the failure check, so a failed rebuild shows up in `calls` too, unlike a
    // failed operate(). The new window has default state, so it is hidden.
    calls.push_back("rebuild main");
    if (rebuild_fails) return make_error("the main window could not be created");
    windows["main"] = Window{};
    return ok_status();
  }
  Status emit(std::string_view event, const Json& payload) override {
    const std::string name = "emit " + std::string(event);
    // Checked before recording, so an event that failed leaves no line.
    if (failing.contains(name)) return make_error("no listeners");
    calls.push_back(name + " " + payload.dump());
    return ok_status();
  }
  void post_to_main(std::function<void()> task) override {
    // The line comes before the task runs, so with run_posted_at_once the task's own calls follow
    // "post" in the list.
    calls.push_back("post");
    if (run_posted_at_once) {
      task();
      return;
    }
    posted.push_back(std::move(task));
  }
  void quit(int status) override { calls.push_back("quit " + std::to_string(status)); }

  void run_posted() {
    while (!posted.empty()) {
      // The task leaves the queue before it runs, so it may post more; those run in the same call,
      // after the ones already waiting.
      auto task = std::move(posted.front());
      posted.pop_front();
      task();
    }
  }

 private:
  // Shared path of the window operations. A missing window is reported first, then a scripted
  // failure; only a success is recorded and changes the window. `detail` appears in the recorded
  // line alone, so "size main 300x200" is still matched by "size main" in `failing`.
  template <class Change>
  Status operate(const char* name, std::string_view label, Change change,
                 const std::string& detail = "") {
    const std::string line = std::string(name) + " " + std::string(label);
    auto it = windows.find(label);
    if (it == windows.end()) return make_error("window not found: " + std::string(label));
    if (failing.contains(line)) return make_error(line + " failed");
    calls.push_back(line + detail);
    change(it->second);
    return ok_status();
  }
};

// A private data folder (for the session log), fresh process flags, and a PATH that holds only a
// folder of fake programs written by the test.
class DesktopTest : public DataHomeTest {
 protected:
  void SetUp() override {
    // Runs first because home_ is used below. The three flags belong to the process, so a value
    // left by an earlier test would otherwise leak into this one.
    DataHomeTest::SetUp();
    SCREEN_RECORDING_GRANTED_THIS_RUN = false;
    SCREEN_RECORDING_REPAIR_ATTEMPTED_THIS_RUN = false;
    OVERLAY_HIDDEN_FOR_SCREENSHOT = false;
    const char* path = std::getenv("PATH");
    // Copied at once, since the setenv below may invalidate the pointer getenv returned.
    saved_path_ = path != nullptr ? path : "";
    bin_ = home_ / "bin";
    std::filesystem::create_directories(bin_);
    // Replaces PATH instead of extending it, so a program the test did not fake is not found even
    // if the machine has it.
    setenv("PATH", bin_.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    DataHomeTest::TearDown();
  }

  // A shell script on the fake PATH.
  void fake_program(const std::string& name, const std::string& body) {
    const auto file = bin_ / name;
    // The temporary stream closes at the end of this statement, so the script is completely
    // written before anything can start it.
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    ::chmod(file.c_str(), 0755);
  }

  // A fake that writes its arguments, one per line, to "{name}.args" and exits with `status`.
  std::filesystem::path recording_program(const std::string& name, int status = 0,
                                          const std::string& extra = "") {
    // The arguments go to a .tmp file that is then renamed, so whoever waits for the record never
    // reads half of it. mv needs its full path because PATH holds only fakes. `extra` runs once
    // the record is in place, and an exit inside it wins over `status`.
    const auto record = home_ / (name + ".args");
    fake_program(name, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() +
                           ".tmp'\n/bin/mv '" + record.string() + ".tmp' '" + record.string() +
                           "'\n" + extra + "\nexit " + std::to_string(status));
    return record;
  }

  // The arguments a recording fake received, waiting up to two seconds for a detached one.
  static std::optional<std::vector<std::string>> recorded_args(
      const std::filesystem::path& record) {
    // 200 waits of 10 ms make the two seconds. No value means the program never ran; an empty list
    // means it ran without arguments.
    for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i) {
      ::usleep(10'000);
    }
    if (!std::filesystem::exists(record)) return std::nullopt;
    std::vector<std::string> args;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

  // Session log lines written so far, as "{key} {detail}".
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(overlay_session_log_path());
    for (std::string line; std::getline(in, line);) {
      // The marker is 9 characters long, so the text kept starts right after it. Lines from other
      // scopes lack it and are skipped.
      const auto scope_end = line.find("] [core] ");
      if (scope_end != std::string::npos) lines.push_back(line.substr(scope_end + 9));
    }
    return lines;
  }

  // Just the keys of the lines, in order.
  std::vector<std::string> log_keys() const {
    std::vector<std::string> keys;
    // For a line without a space, find returns npos and substr keeps the whole line as the key.
    for (const std::string& line : log_lines()) keys.push_back(line.substr(0, line.find(' ')));
    return keys;
  }

  std::filesystem::path bin_;
  std::string saved_path_;
};

}  // namespace pinlo::testing
