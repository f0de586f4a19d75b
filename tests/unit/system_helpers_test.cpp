#include "handoff/system_helpers.h"

#include <gtest/gtest.h>

#include "base/process_runner.h"
#include "base/texts.h"
#include "desktop_fakes.h"
#include "shell/clipboard.h"
#include "shell/file_manager.h"
#include "shell/folder_picker.h"

namespace pinlo {
namespace {

// Texts that a shell would mangle if quoting were wrong.
const std::vector<std::string> kHostileTexts{
    "",
    "plain",
    "it's",
    "''",
    "a b\tc",
    "$HOME `id` $(id) \\ \" ; | & > <",
    "line\nbreak",
    "'; rm -rf / #",
    "ünïcødé ✓",
};

TEST(ShellSingleQuote, WrapsAndEscapesQuotes) {
  EXPECT_EQ(shell_single_quote(""), "''");
  EXPECT_EQ(shell_single_quote("a b"), "'a b'");
  EXPECT_EQ(shell_single_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_single_quote("$x"), "'$x'");
}

TEST(ShellSingleQuote, ShellReadsTheTextBackUnchanged) {
  for (const std::string& text : kHostileTexts) {
    const auto run = run_child({"/bin/sh", "-c", "printf %s " + shell_single_quote(text)});
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run.value().standard_output, text);
  }
}

class SystemHelpersTest : public testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    saved_home_ = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    setenv("HOME", (home_ / "home").c_str(), 1);
    setenv("XDG_DATA_DIRS", (home_ / "system").c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", saved_home_.c_str(), 1);
    unsetenv("XDG_DATA_DIRS");
    DesktopTest::TearDown();
  }
  std::string saved_home_;
};

TEST_F(SystemHelpersTest, OpenInCursorPassesTheTrimmedFolderAsOneArgument) {
  const auto record = recording_program("cursor");
  const std::string folder = "/work/it's a \"project\" $HOME";
  EXPECT_TRUE(open_in_cursor("  " + folder + " \n").ok());
  EXPECT_EQ(recorded_args(record), std::vector<std::string>{folder});
  std::filesystem::remove(record);
  EXPECT_TRUE(open_in_cursor("   ").ok());
  EXPECT_EQ(recorded_args(record), std::vector<std::string>{});
  std::filesystem::remove(record);
  EXPECT_TRUE(open_in_cursor(std::nullopt).ok());
  EXPECT_EQ(recorded_args(record), std::vector<std::string>{});
}

TEST_F(SystemHelpersTest, OpenInCursorErrors) {
  EXPECT_TRUE(open_in_cursor("/x").error().starts_with("Failed to launch Cursor: "));
  fake_program("cursor", "echo '  no window  ' >&2\nexit 2");
  EXPECT_EQ(open_in_cursor("/x").error(), "Cursor did not open successfully. no window");
  fake_program("cursor", "exit 1");
  EXPECT_EQ(open_in_cursor("/x").error(), "Cursor did not open successfully.");
}

// Values a program would read as one of its options, and paths that would resolve against our
// own working folder.
const std::vector<std::string> kNotAbsolute{
    "--inspect-extensions=9229", "-rf", "--help/file.png", "relative.txt", "./x", "~/x"};

TEST_F(SystemHelpersTest, OpenInCursorRefusesFoldersThatAreNotAbsolute) {
  const auto record = recording_program("cursor");
  for (const std::string& folder : kNotAbsolute) {
    EXPECT_EQ(open_in_cursor(" " + folder).error(), kProjectFolderNotAbsoluteMessage) << folder;
  }
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(SystemHelpersTest, OpenUrlOpensOnlyWebAndMailAddresses) {
  const auto record = recording_program("xdg-open");
  for (const char* url : {"--help", "-x", "file:///etc/passwd", "javascript:alert(1)",
                          "example.com", "", "http:/one-slash", "httpx://x", " https://x"}) {
    EXPECT_EQ(open_url(url).error(), kOpenUrlRefusedMessage) << url;
  }
  EXPECT_FALSE(std::filesystem::exists(record));
  for (const char* url : {"HTTPS://Example.com/", "http://a/b", "mailto:someone@example.com"}) {
    EXPECT_TRUE(open_url(url).ok()) << url;
    EXPECT_EQ(recorded_args(record), std::vector<std::string>{url});
    std::filesystem::remove(record);
  }
}

TEST_F(SystemHelpersTest, CursorCountsAsInstalledFromPathDesktopEntryOrAppImage) {
  EXPECT_FALSE(check_cursor_installed());
  const auto make = [](const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  };
  make(home_ / "home/Applications/notes.AppImage");
  make(home_ / "system/applications/cursorless.txt");
  EXPECT_FALSE(check_cursor_installed());
  make(home_ / "home/Applications/Cursor-1.2.AppImage");
  EXPECT_TRUE(check_cursor_installed());
  std::filesystem::remove_all(home_ / "home/Applications");
  make(home_ / "system/applications/cursor.desktop");
  EXPECT_TRUE(check_cursor_installed());
  std::filesystem::remove_all(home_ / "system");
  recording_program("cursor");
  EXPECT_TRUE(check_cursor_installed());
}

TEST_F(SystemHelpersTest, OpenInCursorLaunchesTheDesktopEntryWhenNotOnPath) {
  const auto entry = home_ / "applications/cursor.desktop";
  std::filesystem::create_directories(entry.parent_path());
  std::ofstream(entry) << "[Desktop Entry]\n";
  const auto record = recording_program("gio");
  EXPECT_TRUE(open_in_cursor("/my folder").ok());
  EXPECT_EQ(recorded_args(record),
            (std::vector<std::string>{"launch", entry.string(), "/my folder"}));
}

TEST_F(SystemHelpersTest, OpenUrlHandsTheAddressOverUnchanged) {
  const auto record = recording_program("xdg-open", 4);
  const std::string url = "https://example.com/it's?q=a b&x=$HOME#\"frag\"";
  EXPECT_TRUE(open_url(url).ok());
  EXPECT_EQ(recorded_args(record), std::vector<std::string>{url});
  std::filesystem::remove(bin_ / "xdg-open");
  EXPECT_TRUE(open_url(url).error().starts_with("Failed to open URL: "));
}

TEST_F(SystemHelpersTest, RevealPrefersTheFileManagerElseOpensTheFolder) {
  struct RecordingFileManager final : FileManager {
    bool answer = true;
    std::vector<std::string> shown;
    bool show_item(const std::string& path) override {
      shown.push_back(path);
      return answer;
    }
  } file_manager;
  const auto record = recording_program("xdg-open");
  const std::string path = "/tmp/it's a $dir/shot 1.png";
  EXPECT_TRUE(reveal_in_finder(file_manager, path).ok());
  EXPECT_EQ(file_manager.shown, std::vector<std::string>{path});
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_EQ(log_lines(), std::vector<std::string>{"runtime.reveal_in_finder path=" + path});

  file_manager.answer = false;
  EXPECT_TRUE(reveal_in_finder(file_manager, path).ok());
  EXPECT_EQ(recorded_args(record), std::vector<std::string>{"/tmp/it's a $dir"});
  std::filesystem::remove(record);
  EXPECT_TRUE(reveal_in_finder(file_manager, "/tmp/folder/").ok());
  EXPECT_EQ(recorded_args(record), std::vector<std::string>{"/tmp"});

  // Neither the file manager nor the opener sees a path that is not absolute.
  std::filesystem::remove(record);
  file_manager.shown.clear();
  for (const std::string& relative : kNotAbsolute) {
    EXPECT_EQ(reveal_in_finder(file_manager, relative).error(),
              reveal_failed_text(kPathNotAbsoluteReason))
        << relative;
  }
  EXPECT_TRUE(file_manager.shown.empty());
  EXPECT_FALSE(std::filesystem::exists(record));

  recording_program("xdg-open", 1);
  EXPECT_EQ(reveal_in_finder(file_manager, path).error(), kRevealCommandFailedMessage);
  std::filesystem::remove(bin_ / "xdg-open");
  EXPECT_TRUE(reveal_in_finder(file_manager, path).error().starts_with(reveal_failed_text("")));
}

TEST_F(SystemHelpersTest, PickFolderNeverFailsAndLogsTheOutcome) {
  struct ScriptedPicker final : FolderPicker {
    FolderChoice answer;
    std::vector<std::pair<std::string, std::optional<std::string>>> asked;
    FolderChoice choose_folder(const std::string& title,
                               const std::optional<std::string>& start) override {
      asked.emplace_back(title, start);
      return answer;
    }
  } picker;

  picker.answer = {std::nullopt, "cancelled"};
  EXPECT_EQ(pick_folder(picker, std::string(" \t")), std::nullopt);
  EXPECT_EQ(picker.asked.back(), (std::pair<std::string, std::optional<std::string>>{
                                     "Select your project folder:", std::nullopt}));
  EXPECT_EQ(log_lines(), std::vector<std::string>{
                             "workspace.folder_picker.cancelled_or_failed status=cancelled"});

  picker.answer = {"/home/u/my project", "accepted"};
  EXPECT_EQ(pick_folder(picker, std::string(" /home/u ")), "/home/u/my project");
  EXPECT_EQ(picker.asked.back().second, "/home/u");
  EXPECT_EQ(log_lines().back(),
            "workspace.folder_picker.result default_path= /home/u  picked=/home/u/my project");

  picker.answer = {std::string("/bad\xff"), "accepted"};
  EXPECT_EQ(pick_folder(picker, std::nullopt), std::nullopt);
  EXPECT_EQ(log_lines().size(), 2U);
}

TEST_F(SystemHelpersTest, ClipboardFailureNamesTheCopy) {
  struct RefusingClipboard final : Clipboard {
    Status set_text(std::string_view) override { return make_error("no display"); }
  } refusing;
  EXPECT_EQ(copy_to_clipboard(refusing, "x").error(), clipboard_failed_text("no display"));
}

}  // namespace
}  // namespace pinlo
