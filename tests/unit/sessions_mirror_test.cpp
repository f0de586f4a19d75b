#include "main/sessions_mirror.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "test_env.h"

namespace pinlo {
namespace {

class SessionsMirrorTest : public testing::DataHomeTest {
 protected:
  // Regular files only: the session log keeps its own folder here.
  std::size_t files_in_root() const {
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root())) {
      files += entry.is_regular_file() ? 1 : 0;
    }
    return files;
  }
};

TEST_F(SessionsMirrorTest, WritesThePayloadPrettyInTheOrderSentAndReplacesTheFile) {
  std::filesystem::create_directories(root());
  std::ofstream(root() / "sessions.json") << "old";
  const Json payload = Json::parse(R"({"sessions": [{"title": "Login <b>\"x\"</b> 🙂", "id": "s1",
                                       "captures": [], "projectFolder": null}]})");
  ASSERT_TRUE(save_sessions_to_disk(payload));
  EXPECT_EQ(read_file(root() / "sessions.json"),
            "{\n"
            "  \"sessions\": [\n"
            "    {\n"
            "      \"title\": \"Login <b>\\\"x\\\"</b> 🙂\",\n"
            "      \"id\": \"s1\",\n"
            "      \"captures\": [],\n"
            "      \"projectFolder\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(files_in_root(), 1U) << "no temporary file is left behind";
  struct stat info {};
  ASSERT_EQ(::stat((root() / "sessions.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 077, 0U) << "the user's notes are not readable by others";
}

TEST_F(SessionsMirrorTest, AFailedWriteKeepsThePreviousFileWhole) {
  ASSERT_TRUE(save_sessions_to_disk(Json::parse(R"({"sessions": [{"id": "kept"}]})")));
  const std::string before = read_file(root() / "sessions.json");

  // A file-size limit makes the write fail part-way through, as a full disk would.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Json big = Json::object();
  big["sessions"] = Json::array({Json{{"id", std::string(100000, 'x')}}});
  const Status status = save_sessions_to_disk(big);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().rfind("Failed to write sessions: ", 0), 0U) << status.error();
  EXPECT_EQ(read_file(root() / "sessions.json"), before);
  EXPECT_EQ(files_in_root(), 1U);
}

TEST_F(SessionsMirrorTest, FailuresNameTheirStep) {
  std::string invalid_utf8 = "a";
  invalid_utf8 += static_cast<char>(0xff);
  Status status = save_sessions_to_disk(Json{{"sessions", Json::array({invalid_utf8})}});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().rfind("Serialization failed: ", 0), 0U) << status.error();

  std::ofstream(home_ / "file") << "x";
  setenv("XDG_DATA_HOME", (home_ / "file").c_str(), 1);
  status = save_sessions_to_disk(Json{{"sessions", Json::array()}});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().rfind("Failed to create data dir: ", 0), 0U) << status.error();
}

}  // namespace
}  // namespace pinlo
