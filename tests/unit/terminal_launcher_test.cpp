#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/process_runner.h"
#include "base/texts.h"
#include "shell/terminal.h"

namespace pinlo {
namespace {

namespace fs = std::filesystem;

class TerminalChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pinlo-terminal-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / "bin");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path bin() const { return dir_ / "bin"; }

  // An executable called `name` in the fake PATH folder.
  fs::path program(const std::string& name, const std::string& body) const {
    const fs::path path = bin() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }

  static fs::path record_done(const fs::path& record) { return record.string() + ".done"; }

  fs::path dir_;
};

TEST_F(TerminalChainTest, TriesTheInstalledTerminalsInTheDesktopsOrder) {
  // Installed in reverse order, with a few names the chain does not know.
  for (std::string_view name :
       {"xterm", "alacritty", "kitty", "xfce4-terminal", "konsole", "gnome-terminal",
        "x-terminal-emulator", "xdg-terminal-exec", "my-term", "urxvt"}) {
    program(std::string(name), "exit 0");
  }
  std::vector<std::string> tried;
  for (const auto& argv : terminal_candidates({bin().string(), "my-term"}, "true", std::nullopt)) {
    tried.push_back(fs::path(argv.front()).filename().string());
    EXPECT_EQ(fs::path(argv.front()).parent_path(), bin());
  }
  EXPECT_EQ(tried, (std::vector<std::string>{"xdg-terminal-exec", "my-term", "x-terminal-emulator",
                                             "gnome-terminal", "konsole", "xfce4-terminal", "kitty",
                                             "alacritty", "xterm"}));

  // TERMINAL unset, or naming nothing installed, is skipped; a path to a program is taken as is.
  EXPECT_EQ(terminal_candidates({bin().string(), ""}, "true", std::nullopt).size(), 8U);
  EXPECT_EQ(terminal_candidates({bin().string(), "missing-term"}, "true", std::nullopt).size(), 8U);
  const fs::path elsewhere = dir_ / "own-term";
  std::ofstream(elsewhere) << "#!/bin/sh\n";
  fs::permissions(elsewhere, fs::perms::owner_all);
  EXPECT_EQ(
      terminal_candidates({"", elsewhere.string()}, "true", std::nullopt),
      (std::vector<std::vector<std::string>>{{elsewhere.string(), "-e", "/bin/sh", "-c", "true"}}));
  EXPECT_TRUE(terminal_candidates({"/nonexistent", ""}, "true", std::nullopt).empty());
}

TEST(TerminalArguments, EachTerminalGetsItsOwnTitleAndCommandForm) {
  const std::string line = "cd '/a b' && run";
  const std::optional<std::string> title = "Pinlo \u2192 \"Claude\"";
  struct Case {
    std::string program;
    std::vector<std::string> with_title;
    std::vector<std::string> without_title;
  };
  const std::vector<Case> cases{
      {"xdg-terminal-exec", {"/bin/sh", "-c", line}, {"/bin/sh", "-c", line}},
      {"/usr/bin/x-terminal-emulator",
       {"-T", *title, "-e", "/bin/sh", "-c", line},
       {"-e", "/bin/sh", "-c", line}},
      {"gnome-terminal",
       {"--title=" + *title, "--", "/bin/sh", "-c", line},
       {"--", "/bin/sh", "-c", line}},
      {"konsole",
       {"-p", "tabtitle=" + *title, "-e", "/bin/sh", "-c", line},
       {"-e", "/bin/sh", "-c", line}},
      {"xfce4-terminal",
       {"--title=" + *title, "-x", "/bin/sh", "-c", line},
       {"-x", "/bin/sh", "-c", line}},
      {"kitty", {"--title", *title, "/bin/sh", "-c", line}, {"/bin/sh", "-c", line}},
      {"alacritty",
       {"--title", *title, "-e", "/bin/sh", "-c", line},
       {"-e", "/bin/sh", "-c", line}},
      {"xterm", {"-T", *title, "-e", "/bin/sh", "-c", line}, {"-e", "/bin/sh", "-c", line}},
      {"urxvt", {"-T", *title, "-e", "/bin/sh", "-c", line}, {"-e", "/bin/sh", "-c", line}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected{c.program};
    expected.insert(expected.end(), c.with_title.begin(), c.with_title.end());
    EXPECT_EQ(terminal_arguments(c.program, line, title), expected) << c.program;
    expected = {c.program};
    expected.insert(expected.end(), c.without_title.begin(), c.without_title.end());
    EXPECT_EQ(terminal_arguments(c.program, line, std::nullopt), expected) << c.program;
  }
}

TEST_F(TerminalChainTest, StartedTerminalRunsTheCommandLineThroughTheShell) {
  // A terminal that does what xterm does with -e: runs the rest of its arguments.
  const fs::path record = dir_ / "args";
  program("xterm", "printf '%s\\n' \"$@\" > '" + record.string() +
                       "'\nwhile [ \"$1\" != -e ]; do shift; done\nshift\nexec \"$@\"");
  const fs::path ran = dir_ / "ran";
  const std::string line =
      "printf '%s' \"$0 ok\" > '" + ran.string() + "' && : > '" + record_done(ran).string() + "'";
  ASSERT_TRUE(open_terminal({bin().string(), ""}, line, "T").ok());
  for (int i = 0; i < 500 && !fs::exists(record_done(ran)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(read(ran), "/bin/sh ok");
  EXPECT_EQ(read(record), "-T\nT\n-e\n/bin/sh\n-c\n" + line + "\n");
}

TEST_F(TerminalChainTest, ReportsTerminalsThatCannotStartOrFailAtOnce) {
  // None installed.
  auto opened = open_terminal({bin().string(), ""}, "true", std::nullopt);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), terminal_open_failed_text(kNoTerminalFoundReason));

  // One that the system cannot start is passed over for the next.
  const fs::path broken = dir_ / "broken-term";
  std::ofstream(broken) << "#!/nonexistent/interpreter\n";
  fs::permissions(broken, fs::perms::owner_all);
  opened = open_terminal({bin().string(), broken.string()}, "true", std::nullopt);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), terminal_open_failed_text(broken.string() +
                                                      ": No such file or directory (os error 2)"));
  program("xterm", "exit 0");
  EXPECT_TRUE(open_terminal({bin().string(), broken.string()}, "true", std::nullopt).ok());

  // A terminal that started and failed at once; one still running has started.
  program("xterm", "exit 3");
  opened = open_terminal({bin().string(), ""}, "true", std::nullopt);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), kTerminalCommandFailedMessage);
  program("xterm", "exec sleep 2");
  EXPECT_TRUE(open_terminal({bin().string(), ""}, "true", std::nullopt).ok());
}

TEST(TerminalLimit, MatchesTheLongestArgumentTheKernelTakes) {
  EXPECT_TRUE(run_child({"/bin/true", std::string(kMaxArgumentBytes, 'a')}).ok());
  const auto refused = run_child({"/bin/true", std::string(kMaxArgumentBytes + 1, 'a')});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("Argument list too long"), std::string::npos);

  const auto opened =
      open_terminal({"/usr/bin:/bin", ""}, std::string(kMaxArgumentBytes + 1, 'a'), std::nullopt);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), command_too_long_text(kMaxArgumentBytes + 1, kMaxArgumentBytes));
}

}  // namespace
}  // namespace pinlo
