#include "capture/screenshot_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "base/session_log.h"
#include "base/texts.h"
#include "capture/base64.h"
#include "test_env.h"

namespace pinlo {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64Test, DecodesStrictlyAndExplainsTheFirstFault) {
  struct Case {
    std::string_view input;
    const char* decoded;  // null when decoding must fail
    const char* error;
  };
  const Case cases[] = {
      {"", "", nullptr},
      {"TWFu", "Man", nullptr},
      {"TWE=", "Ma", nullptr},
      {"TQ==", "M", nullptr},
      {"TWFuTQ==", "ManM", nullptr},
      {"TQ", nullptr, "invalid length 2 (not a multiple of 4)"},
      {"TWFuT", nullptr, "invalid length 5 (not a multiple of 4)"},
      {"TWF\nTWFu", nullptr, "invalid byte 0x0a at offset 3"},
      {"TW u", nullptr, "invalid byte 0x20 at offset 2"},
      {"TW-_", nullptr, "invalid byte 0x2d at offset 2"},
      {"TR==", nullptr, "non-zero trailing bits at offset 1"},
      {"TWF=", nullptr, "non-zero trailing bits at offset 2"},
      {"T===", nullptr, "misplaced padding at offset 1"},
      {"TQ==TWFu", nullptr, "misplaced padding at offset 2"},
  };
  for (const Case& c : cases) {
    auto result = base64_decode_strict(c.input);
    if (c.decoded != nullptr) {
      ASSERT_TRUE(result) << c.input << ": " << result.error();
      EXPECT_EQ(result.value(), bytes_of(c.decoded)) << c.input;
    } else {
      ASSERT_FALSE(result) << c.input;
      EXPECT_EQ(result.error(), c.error) << c.input;
    }
  }
}

TEST(Base64Test, EncodingRoundTripsEveryTailLength) {
  std::vector<std::uint8_t> bytes;
  for (int n = 0; n < 260; ++n) {
    std::string text;
    base64_append(bytes, text);
    ASSERT_EQ(text.size(), base64_encoded_size(bytes.size()));
    auto decoded = base64_decode_strict(text);
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded.value(), bytes);
    bytes.push_back(static_cast<std::uint8_t>(n * 7 + 3));
  }
  std::string man;
  base64_append(bytes_of("Man"), man);
  EXPECT_EQ(man, "TWFu");
}

TEST(DataUrlTest, AcceptsExactlyTheTwoPrefixes) {
  constexpr const char* kInvalid = "Invalid data URL — expected data:image/png or jpeg base64";
  struct Case {
    std::string_view url;
    const char* decoded;
    const char* error_start;
  };
  const Case cases[] = {
      {"data:image/png;base64,", "", nullptr},
      {"data:image/png;base64,TWFu", "Man", nullptr},
      {"data:image/jpeg;base64,/9j/", "\xFF\xD8\xFF", nullptr},
      {"data:image/PNG;base64,TWFu", nullptr, kInvalid},
      {"DATA:image/png;base64,TWFu", nullptr, kInvalid},
      {"data:image/webp;base64,TWFu", nullptr, kInvalid},
      {"data:image/jpg;base64,TWFu", nullptr, kInvalid},
      {" data:image/png;base64,TWFu", nullptr, kInvalid},
      {"data:image/png;charset=utf-8;base64,TWFu", nullptr, kInvalid},
      {"data:image/png;base64,TWFu\n", nullptr, "Failed to decode screenshot: invalid length"},
      {"data:image/png;base64,TWE", nullptr, "Failed to decode screenshot: invalid length 3"},
      {"data:image/png;base64,TW\nu", nullptr, "Failed to decode screenshot: invalid byte 0x0a"},
  };
  for (const Case& c : cases) {
    auto result = decode_png_or_jpeg_data_url(c.url);
    if (c.decoded != nullptr) {
      ASSERT_TRUE(result) << c.url << ": " << result.error();
      EXPECT_EQ(result.value(), bytes_of(c.decoded));
    } else {
      ASSERT_FALSE(result) << c.url;
      EXPECT_TRUE(result.error().starts_with(c.error_start)) << c.url << " -> " << result.error();
    }
  }
}

class ScreenshotStoreTest : public testing::DataHomeTest {
 protected:
  fs::path folder() const { return root() / "screenshots"; }
  std::string log() const { return read_file(overlay_session_log_path()); }
  static void write(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  // The store compares canonical paths; on hosts where the temp folder is itself a link the
  // expected text must be canonical too.
  fs::path canonical_folder() const { return fs::canonical(folder()); }
};

TEST_F(ScreenshotStoreTest, PersistWritesDecodedBytesUnderAPendingPngName) {
  struct Case {
    std::string_view url;
    std::string_view content;
  };
  // The JPEG keeps its bytes and its .png name; the empty image is a valid, empty file.
  for (const Case c : {Case{"data:image/jpeg;base64,/9j/4A==", "\xFF\xD8\xFF\xE0"},
                       Case{"data:image/png;base64,", ""}}) {
    auto path = persist_annotation_screenshot(c.url);
    ASSERT_TRUE(path) << path.error();
    const fs::path written(path.value());
    EXPECT_EQ(written.parent_path(), folder());
    EXPECT_TRUE(
        std::regex_match(written.filename().string(),
                         std::regex("pending_\\d{16}_" + std::to_string(getpid()) + "\\.png")))
        << written;
    EXPECT_EQ(read_file(written), c.content);
    EXPECT_NE(
        log().find("workspace.screenshot.persist_pending path=" + path.value() +
                   " written_bytes=" + std::to_string(c.content.size()) +
                   " decoded_input_bytes=" + std::to_string(c.content.size()) + " exists=true"),
        std::string::npos)
        << log();
  }
  EXPECT_NE(log().find("workspace.screenshot.persist_start data_url_chars=31 "
                       "prefix=data:image/jpeg;base64,/9j/4A==\n"),
            std::string::npos);
  // Nothing but the two pending files: no temporary left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 2);
}

TEST_F(ScreenshotStoreTest, PersistRefusesBadInputAndLogsIt) {
  auto result = persist_annotation_screenshot("data:image/png;base64,TWE");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to decode screenshot: invalid length 3 (not a multiple of 4)");
  EXPECT_NE(log().find("workspace.screenshot.persist_decode_failed data_url_chars=25 "
                       "error=Failed to decode screenshot: invalid length 3"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(ScreenshotStoreTest, LoadLabelsByContentElseByExtensionAndTrimsThePath) {
  struct Case {
    const char* name;
    std::string_view content;
    const char* url;
  };
  const Case cases[] = {
      // The image's own signature decides, whatever the name says.
      {"jpeg-named.png", "\xFF\xD8\xFF", "data:image/jpeg;base64,/9j/"},
      {"png-named.jpg", "\x89PNG\r\n\x1A\n", "data:image/png;base64,iVBORw0KGgo="},
      {"gif-named.png", "GIF89a", "data:image/gif;base64,R0lGODlh"},
      {"webp-named.png", std::string_view("RIFF\0\0\0\0WEBP", 12),
       "data:image/webp;base64,UklGRgAAAABXRUJQ"},
      // Bytes of no known image: the extension decides, as before.
      {"a.png", "Man", "data:image/png;base64,TWFu"},
      {"b.JPG", "Man", "data:image/jpeg;base64,TWFu"},
      {"c.Jpeg", "Man", "data:image/jpeg;base64,TWFu"},
      {"d.jpg.png", "Man", "data:image/png;base64,TWFu"},
      {"noext", "Man", "data:image/png;base64,TWFu"},
      {"f.webp", "Man", "data:image/png;base64,TWFu"},
      {"empty.png", "", "data:image/png;base64,"},
  };
  for (const Case& c : cases) {
    write(folder() / c.name, c.content);
    auto url = load_screenshot_data_url("  " + (folder() / c.name).string() + "\n");
    ASSERT_TRUE(url) << c.name << ": " << url.error();
    EXPECT_EQ(url.value(), c.url) << c.name;
  }
  EXPECT_NE(log().find("workspace.screenshot.load_data_url path=" +
                       (canonical_folder() / "a.png").string() + " bytes=3 data_url_chars=26"),
            std::string::npos);
}

TEST_F(ScreenshotStoreTest, JpegPersistedUnderAPngNameLoadsBackAsJpeg) {
  auto pending = persist_annotation_screenshot("data:image/jpeg;base64,/9j/4A==");
  ASSERT_TRUE(pending) << pending.error();
  auto url = load_screenshot_data_url(pending.value());
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url.value(), "data:image/jpeg;base64,/9j/4A==");
}

TEST_F(ScreenshotStoreTest, LoadAndFinalizeRefusePathsOutsideTheFolder) {
  write(folder() / "inside.png", "in");
  write(folder() / "sub" / "nested.png", "nested");
  write(root() / "screenshots-old" / "sibling.png", "sibling");
  write(root() / "outside.png", "outside");
  fs::create_symlink(root() / "outside.png", folder() / "escape.png");
  fs::create_symlink(folder() / "inside.png", root() / "link-in.png");

  struct Case {
    fs::path path;
    bool allowed;
  };
  const Case cases[] = {
      {folder() / "inside.png", true},
      {folder() / "sub" / "nested.png", true},
      {root() / "link-in.png", true},  // resolved, the target is inside
      {folder() / ".." / "screenshots" / "inside.png", true},
      {folder() / "escape.png", false},
      {root() / "screenshots-old" / "sibling.png", false},
      {folder() / ".." / "outside.png", false},
  };
  for (const Case& c : cases) {
    auto loaded = load_screenshot_data_url(c.path.string());
    EXPECT_EQ(loaded.ok(), c.allowed) << c.path;
    if (!c.allowed) {
      EXPECT_EQ(loaded.error(), "Screenshot path is outside the Pinlo screenshots folder");
      auto finalized = finalize_capture_screenshot("cap", c.path.string());
      ASSERT_FALSE(finalized) << c.path;
      EXPECT_EQ(finalized.error(), "Screenshot path is outside the Pinlo screenshots folder");
    }
  }
  EXPECT_FALSE(fs::exists(folder() / "cap.png"));
  EXPECT_EQ(read_file(root() / "outside.png"), "outside");
  EXPECT_TRUE(fs::exists(root() / "screenshots-old" / "sibling.png"));
  const std::string base = canonical_folder().string();
  EXPECT_NE(log().find("workspace.screenshot.load_outside_root incoming=" +
                       fs::canonical(root() / "outside.png").string() + " base=" + base),
            std::string::npos);
  EXPECT_NE(log().find("workspace.screenshot.finalize_outside_root capture_id=cap incoming=" +
                       fs::canonical(root() / "outside.png").string() + " base=" + base),
            std::string::npos);
}

TEST_F(ScreenshotStoreTest, FinalizeTrimsAndReplacesTheDestination) {
  write(folder() / "cap-1.png", "old image");
  auto pending = persist_annotation_screenshot("data:image/png;base64,TWFu");
  ASSERT_TRUE(pending);
  auto final_path = finalize_capture_screenshot("cap-1 ", " " + pending.value() + "\t");
  ASSERT_TRUE(final_path) << final_path.error();
  EXPECT_EQ(final_path.value(), (canonical_folder() / "cap-1.png").string());
  EXPECT_EQ(read_file(final_path.value()), "Man");
  EXPECT_FALSE(fs::exists(pending.value()));
  EXPECT_NE(log().find("workspace.screenshot.finalized capture_id=cap-1  incoming=" +
                       (canonical_folder() / fs::path(pending.value()).filename()).string() +
                       " incoming_bytes=3 path=" + final_path.value() + " dest_bytes=3"),
            std::string::npos)
      << log();
}

TEST_F(ScreenshotStoreTest, FinalizeMovesOnlyPendingFiles) {
  write(folder() / "a.png", "a");
  write(folder() / "sub" / "pending_1_1.png", "nested");
  write(folder() / "pending_1_1.png.bak", "backup");
  write(folder() / "pending_x_1.png", "odd");
  fs::create_symlink(folder() / "a.png", folder() / "pending_2_2.png");
  for (const char* name : {"a.png", "sub/pending_1_1.png", "pending_1_1.png.bak", "pending_x_1.png",
                           "pending_2_2.png"}) {
    auto finalized = finalize_capture_screenshot("b", (folder() / name).string());
    ASSERT_FALSE(finalized) << name;
    EXPECT_EQ(finalized.error(), kNotPendingScreenshotMessage) << name;
  }
  EXPECT_EQ(read_file(folder() / "a.png"), "a");
  EXPECT_EQ(read_file(folder() / "sub" / "pending_1_1.png"), "nested");
  EXPECT_FALSE(fs::exists(folder() / "b.png"));
}

TEST_F(ScreenshotStoreTest, CaptureIdsThatCouldLeaveTheFolderWriteNothing) {
  write(folder() / "pending_1_1.png", "img");
  for (const char* id : {"", " ", "\t\n", "/", "a/b", "../x", "..", "."}) {
    auto finalized = finalize_capture_screenshot(id, (folder() / "pending_1_1.png").string());
    ASSERT_FALSE(finalized) << '"' << id << '"';
    EXPECT_EQ(finalized.error(), "Screenshot path is outside the Pinlo screenshots folder");
    auto saved = save_screenshot(id, "data:image/png;base64,TWFu");
    ASSERT_FALSE(saved) << '"' << id << '"';
    EXPECT_EQ(saved.error(), "Screenshot path is outside the Pinlo screenshots folder");
  }
  EXPECT_EQ(read_file(folder() / "pending_1_1.png"), "img");
  EXPECT_FALSE(fs::exists(root() / "x.png"));
  EXPECT_FALSE(fs::exists(root() / "..png"));
  EXPECT_FALSE(fs::exists(folder() / " .png"));
}

TEST_F(ScreenshotStoreTest, MissingFilesAndTheFreshFolder) {
  auto loaded = load_screenshot_data_url((folder() / "none.png").string());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Screenshot not found: No such file or directory");
  EXPECT_TRUE(fs::is_directory(folder()));
  auto finalized = finalize_capture_screenshot("cap", (folder() / "none.png").string());
  ASSERT_FALSE(finalized);
  EXPECT_EQ(finalized.error(), "Pending screenshot not found: No such file or directory");
  auto directory = finalize_capture_screenshot("cap", folder().string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "Pending screenshot not found: Is a directory");
}

TEST_F(ScreenshotStoreTest, LoadRefusesAnythingButARegularFile) {
  fs::create_directories(folder());
  const fs::path fifo = folder() / "fifo.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto loading =
      std::async(std::launch::async, [&] { return load_screenshot_data_url(fifo.string()); });
  if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Stuck waiting for a writer: give it one so that the test can end.
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    FAIL() << "loading a FIFO waited for a writer";
  }
  auto loaded = loading.get();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Failed to read screenshot: " + std::string(kNotARegularFileReason));
}

TEST_F(ScreenshotStoreTest, SaveReplacesTheFinalFile) {
  write(folder() / "cap.png", "old");
  auto saved = save_screenshot("cap", "data:image/jpeg;base64,/9j/");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved.value(), (folder() / "cap.png").string());
  EXPECT_EQ(read_file(folder() / "cap.png"), "\xFF\xD8\xFF");
  EXPECT_NE(log().find("workspace.screenshot.decode capture_id=cap decoded_bytes=3\n"),
            std::string::npos);
  EXPECT_NE(log().find("workspace.screenshot.saved capture_id=cap path=" + saved.value() +
                       " saved_bytes=3\n"),
            std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace pinlo
