#include "base/session_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/app_paths.h"
#include "main/log_commands.h"
#include "test_env.h"

namespace pinlo {
namespace {

using SessionLogTest = testing::DataHomeTest;

TEST_F(SessionLogTest, RootFollowsXdgThenHomeThenRelative) {
  EXPECT_EQ(pinlo_root_dir(), home_ / "pinlo");
  const char* saved_home = std::getenv("HOME");
  const std::string home = saved_home ? saved_home : "";
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(pinlo_root_dir(), "/home/someone/.local/share/pinlo");
  unsetenv("HOME");
  EXPECT_EQ(pinlo_root_dir(), "pinlo");
  if (saved_home) setenv("HOME", home.c_str(), 1);
}

TEST_F(SessionLogTest, WritesOneEscapedLinePerEntry) {
  append_session_log("core", "first line\nsecond\rthird");
  append_session_log("over\nlay", "x");
  const std::string content = read_file(overlay_session_log_path());
  EXPECT_TRUE(
      std::regex_match(content, std::regex(R"(\[\d{13}\] \[core\] first line\\nsecond\\rthird\n)"
                                           R"(\[\d{13}\] \[over\\nlay\] x\n)")))
      << content;
}

TEST_F(SessionLogTest, LogBackendUsesCoreScope) {
  log_backend("session_log.ready", "path=/x");
  EXPECT_TRUE(std::regex_match(read_file(overlay_session_log_path()),
                               std::regex(R"(\[\d+\] \[core\] session_log\.ready path=/x\n)")));
}

TEST_F(SessionLogTest, RotatesOnlyAboveFourMebibytes) {
  const auto path = overlay_session_log_path();
  std::filesystem::create_directories(path.parent_path());
  auto prev = path;
  prev += ".prev";
  struct Case {
    std::uintmax_t size;
    bool rotates;
  };
  for (const Case c :
       {Case{kSessionLogRotateBytes, false}, Case{kSessionLogRotateBytes + 1, true}}) {
    std::filesystem::remove(prev);
    { std::ofstream(path, std::ios::trunc) << std::string(c.size, 'a'); }
    append_session_log("core", "next");
    EXPECT_EQ(std::filesystem::exists(prev), c.rotates) << c.size;
    if (c.rotates) {
      EXPECT_EQ(std::filesystem::file_size(prev), c.size);
      EXPECT_LT(std::filesystem::file_size(path), 100U);
    } else {
      EXPECT_GT(std::filesystem::file_size(path), c.size);
    }
  }
}

TEST_F(SessionLogTest, RecreatesDeletedFolderAndSurvivesUnwritableOne) {
  append_session_log("core", "one");
  std::filesystem::remove_all(root() / "logs");
  append_session_log("core", "two");
  EXPECT_NE(read_file(overlay_session_log_path()).find("two"), std::string::npos);

  // A file where the folder should be: the line is dropped, nothing throws.
  std::filesystem::remove_all(root() / "logs");
  { std::ofstream(root() / "logs") << "not a folder"; }
  append_session_log("core", "three");
  log_backend("still.fine", "ok");
  EXPECT_EQ(read_file(root() / "logs"), "not a folder");
}

TEST_F(SessionLogTest, PageLineTrimsScopeAndCutsMessageOnCharacterBoundaries) {
  std::string message;
  for (int i = 0; i < 9000; ++i) message += "é";
  append_overlay_debug_log("  overlay  ", message);
  append_overlay_debug_log(std::string(60, 's'), "short");
  const std::string content = read_file(overlay_session_log_path());
  std::string expected_message;
  for (int i = 0; i < 8000; ++i) expected_message += "é";
  EXPECT_NE(content.find("] [overlay_ts] scope=overlay " + expected_message + "\n"),
            std::string::npos);
  EXPECT_NE(content.find("scope=" + std::string(48, 's') + " short\n"), std::string::npos);
}

TEST(SanitizeLogLine, EscapesOnlyLineBreaks) {
  EXPECT_EQ(sanitize_log_line("a\nb\r\nc\t\"d\\"), "a\\nb\\r\\nc\t\"d\\");
}

}  // namespace
}  // namespace pinlo
