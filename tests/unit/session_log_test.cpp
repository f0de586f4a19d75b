#include "base/session_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <regex>
#include <thread>
#include <vector>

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

TEST(SanitizeLogLine, EscapesEveryControlCharacterAndStrayByte) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"a\nb\r\nc\t\"d\\", "a\\nb\\r\\nc\\t\"d\\"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[2J\x1b]0;title\x07\x7f", "\\x1b[2J\\x1b]0;title\\x07\\x7f"},
      {"c1 \u009b31m \u0085", "c1 \\u009b31m \\u0085"},
      {"stray \x9b \xff \xed\xa0\x80", "stray \\x9b \\xff \\xed\\xa0\\x80"},
      {"kept: \u00a0é€😀", "kept: \u00a0é€😀"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_log_line(c.text), c.expected) << c.expected;
}

TEST_F(SessionLogTest, LongValuesAreCutInTheFileAndOnStandardError) {
  const std::string huge(20 * 1024 * 1024, 't');
  ::testing::internal::CaptureStderr();
  log_backend("workspace.annotations.finish", "trace_id=" + huge);
  const std::string err = ::testing::internal::GetCapturedStderr();
  append_session_log(huge, huge);

  const std::string start = "workspace.annotations.finish trace_id=";
  const std::string line =
      start + std::string(kLogMessageMaxChars - start.size(), 't') + "\u2026\n";
  EXPECT_TRUE(err.ends_with("] " + line)) << err.size();
  const std::string content = read_file(overlay_session_log_path());
  EXPECT_NE(content.find("] [core] " + line), std::string::npos);
  EXPECT_NE(content.find("] [" + std::string(kLogScopeMaxChars, 't') + "\u2026] " +
                         std::string(kLogMessageMaxChars, 't') + "\u2026\n"),
            std::string::npos);
  EXPECT_LT(content.size(), 3 * kLogMessageMaxChars);

  EXPECT_EQ(log_field(std::string(300, 'i')), std::string(kLogFieldMaxChars, 'i') + "\u2026");
  EXPECT_EQ(log_field("short"), "short");
}

TEST_F(SessionLogTest, ConcurrentWritersPastTheLimitNeverLoseThePreviousGeneration) {
  const auto path = overlay_session_log_path();
  std::filesystem::create_directories(path.parent_path());
  auto prev = path;
  prev += ".prev";
  constexpr int kWriters = 8;
  for (int round = 0; round < 20; ++round) {
    const std::string marker = "generation " + std::to_string(round) + "\n";
    { std::ofstream(path, std::ios::trunc) << marker; }
    std::filesystem::resize_file(path, kSessionLogRotateBytes + 1);  // sparse: quick to make
    std::latch start(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        start.arrive_and_wait();
        append_session_log("core",
                           "round " + std::to_string(round) + " writer " + std::to_string(w));
      });
    }
    for (auto& writer : writers) writer.join();

    ASSERT_EQ(std::filesystem::file_size(prev), kSessionLogRotateBytes + 1) << "round " << round;
    std::string head(marker.size(), '\0');
    std::ifstream(prev, std::ios::binary)
        .read(head.data(), static_cast<std::streamsize>(head.size()));
    ASSERT_EQ(head, marker);
    const std::string fresh = read_file(path);
    for (int w = 0; w < kWriters; ++w) {
      ASSERT_NE(
          fresh.find("round " + std::to_string(round) + " writer " + std::to_string(w) + "\n"),
          std::string::npos)
          << fresh;
    }
  }
}

// Another process that measured the file and is moving it to ".prev" holds the lock; a writer that
// comes along meanwhile must write to the new file, not move that over the old generation.
TEST_F(SessionLogTest, AWriterDelayedByAnotherRotationKeepsThePreviousGeneration) {
  const auto path = overlay_session_log_path();
  std::filesystem::create_directories(path.parent_path());
  auto prev = path;
  prev += ".prev";
  { std::ofstream(path, std::ios::trunc) << "old generation\n"; }
  std::filesystem::resize_file(path, kSessionLogRotateBytes + 1);

  const int other = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  std::thread late([] { append_session_log("core", "late writer"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  std::filesystem::rename(path, prev);
  { std::ofstream(path, std::ios::app) << "[1] [core] other writer\n"; }
  ::close(other);
  late.join();

  EXPECT_EQ(std::filesystem::file_size(prev), kSessionLogRotateBytes + 1);
  const std::string fresh = read_file(path);
  EXPECT_TRUE(fresh.starts_with("[1] [core] other writer\n")) << fresh;
  EXPECT_NE(fresh.find("] [core] late writer\n"), std::string::npos) << fresh;
}

TEST_F(SessionLogTest, SaysWhyTheLogCannotBeWritten) {
  EXPECT_EQ(session_log_unavailable_reason(), "");
  EXPECT_TRUE(std::filesystem::exists(overlay_session_log_path()));

  std::filesystem::remove_all(root());
  { std::ofstream(root()) << "a file where the data folder belongs"; }
  const std::string reason = session_log_unavailable_reason();
  EXPECT_TRUE(reason.starts_with("cannot create " + (root() / "logs").string() + ": ")) << reason;
}

}  // namespace
}  // namespace pinlo
