#include "main/picker_cache.h"

#include <gtest/gtest.h>

#include "test_env.h"

namespace pinlo {
namespace {

class PickerCacheTest : public testing::DataHomeTest {
 protected:
  void write_cache(const std::string& text) {
    std::filesystem::create_directories(root());
    std::ofstream(root() / "picker-sessions-cache.json", std::ios::binary) << text;
  }
};

TEST_F(PickerCacheTest, NoFileIsAnEmptyList) {
  Result<Json> rows = load_picker_sessions_cache();
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows.value(), Json::array());
}

TEST_F(PickerCacheTest, SaveWritesPrettyRowsInKeyOrderAndReplacesTheFile) {
  write_cache("[]");
  const Json sessions = Json::parse(R"([
    {"annotationCount": 3, "title": "Login \"page\"", "id": "session_a", "createdAt": "2026-05-01T10:00:00Z", "extra": 1},
    {"id": "session_b", "title": "", "createdAt": "x", "annotationCount": 0}])");
  ASSERT_TRUE(save_picker_sessions_cache(sessions));
  EXPECT_EQ(read_file(root() / "picker-sessions-cache.json"),
            "[\n"
            "  {\n"
            "    \"id\": \"session_a\",\n"
            "    \"title\": \"Login \\\"page\\\"\",\n"
            "    \"createdAt\": \"2026-05-01T10:00:00Z\",\n"
            "    \"annotationCount\": 3\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"session_b\",\n"
            "    \"title\": \"\",\n"
            "    \"createdAt\": \"x\",\n"
            "    \"annotationCount\": 0\n"
            "  }\n"
            "]");
  Result<Json> loaded = load_picker_sessions_cache();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded.value()[0]["title"], "Login \"page\"");
  EXPECT_EQ(loaded.value().size(), 2U);
  // Only the cache file is left: the temporary file was renamed over it.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(root())) ++files;
  EXPECT_EQ(files, 1U);
}

TEST_F(PickerCacheTest, IncompleteOrWrongRowsAreRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "Parse picker cache: not valid JSON"},
      {"{}", "Parse picker cache: expected an array of sessions"},
      {R"([{"id":"a","title":"t","createdAt":"c"}])",
       "Parse picker cache: row 0: missing field `annotationCount`"},
      {R"([{"id":"a","title":"t","createdAt":"c","annotationCount":4294967296}])",
       "Parse picker cache: row 0: `annotationCount` must be an unsigned 32-bit integer"},
      {R"([{"id":"a","title":"t","createdAt":"c","annotationCount":-1}])",
       "Parse picker cache: row 0: `annotationCount` must be an unsigned 32-bit integer"},
      {R"([{"id":"a","title":7,"createdAt":"c","annotationCount":1}])",
       "Parse picker cache: row 0: `title` must be a string"},
  };
  for (const auto& [text, error] : cases) {
    write_cache(text);
    Result<Json> rows = load_picker_sessions_cache();
    ASSERT_FALSE(rows) << text;
    EXPECT_EQ(rows.error(), error);
  }
  const Status refused = save_picker_sessions_cache(Json::parse(R"([{"id":"a"}])"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "invalid args `sessions` for command `save_picker_sessions_cache`: row 0: missing "
            "field `title`");
}

TEST_F(PickerCacheTest, UnwritableFolderIsReported) {
  std::ofstream(home_ / "pinlo") << "a file where the folder should be";
  const Status saved = save_picker_sessions_cache(Json::array());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Create picker cache dir: ")) << saved.error();
}

}  // namespace
}  // namespace pinlo
