#include "shell/portal_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "test_env.h"

namespace pinlo {
namespace {

TEST(PortalRequestPath, SenderLosesItsColonAndDotsBecomeUnderscores) {
  EXPECT_EQ(portal_request_path(":1.42", "pinlo7_3"),
            "/org/freedesktop/portal/desktop/request/1_42/pinlo7_3");
}

TEST(FileUriPath, DecodesLocalFilesAndRefusesTheRest) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"file:///tmp/out.png", "/tmp/out.png"},
      {"FILE:///tmp/out.png", "/tmp/out.png"},
      {"file://localhost/tmp/a%20b.png", "/tmp/a b.png"},
      {"file:///home/p/Bilder/Bildschirmfoto%20%C3%BC.png",
       "/home/p/Bilder/Bildschirmfoto \xC3\xBC.png"},
      {"file://otherhost/tmp/out.png", std::nullopt},  // another machine
      {"https://example.com/out.png", std::nullopt},   // not a file
      {"file:///tmp/out%2", std::nullopt},             // escape cut short
      {"file:///tmp/out%zz.png", std::nullopt},        // not hex
      {"file:///tmp/out%00.png", std::nullopt},        // NUL would cut the path
      {"file:///tmp/out.png?x=1", std::nullopt},       // a query is no part of a file name
      {"file:", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<std::filesystem::path> path = file_uri_path(c.uri);
    ASSERT_EQ(path.has_value(), c.path.has_value()) << c.uri;
    if (path) {
      EXPECT_EQ(path->string(), *c.path) << c.uri;
    }
  }
}

TEST(InsideAnyFolder, OnlyFilesReallyInsideATemporaryFolderCount) {
  const std::vector<std::filesystem::path> folders{"/tmp", "/run/user/1000", ""};
  EXPECT_TRUE(inside_any_folder("/tmp/out.png", folders));
  EXPECT_TRUE(inside_any_folder("/run/user/1000/shots/out.png", folders));
  EXPECT_FALSE(inside_any_folder("/tmp/../home/p/Pictures/out.png", folders));
  EXPECT_FALSE(inside_any_folder("/tmpfoo/out.png", folders));
  EXPECT_FALSE(inside_any_folder("/tmp", folders));
  EXPECT_FALSE(inside_any_folder("/home/p/Pictures/Screenshot.png", folders));
}

// Two pixels wide, two rows, rows padded to 12 bytes: (10, 20, 30, 40) and (50, 60, 70, 80) in
// memory order, the padding bytes 0xEE.
const std::array<std::uint8_t, 24> kPaddedFrame{10,   20,   30,   40,   50,   60,   70,   80,
                                                0xEE, 0xEE, 0xEE, 0xEE, 1,    2,    3,    4,
                                                5,    6,    7,    8,    0xEE, 0xEE, 0xEE, 0xEE};

TEST(FrameToBgrx, PacksRowsAndSwapsRedAndBlueForRgbOrders) {
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(
      frame_to_bgrx(FrameFormat::Bgrx, kPaddedFrame.data(), kPaddedFrame.size(), 12, 2, 2, out));
  EXPECT_EQ(out,
            (std::vector<std::uint8_t>{10, 20, 30, 40, 50, 60, 70, 80, 1, 2, 3, 4, 5, 6, 7, 8}));
  for (const FrameFormat format : {FrameFormat::Rgbx, FrameFormat::Rgba}) {
    ASSERT_TRUE(frame_to_bgrx(format, kPaddedFrame.data(), kPaddedFrame.size(), 12, 2, 2, out));
    EXPECT_EQ(out,
              (std::vector<std::uint8_t>{30, 20, 10, 40, 70, 60, 50, 80, 3, 2, 1, 4, 7, 6, 5, 8}));
  }
}

TEST(FrameToBgrx, RefusesFramesThatDoNotHoldEveryRow) {
  std::vector<std::uint8_t> out{1};
  // The last row needs only its pixels, not its padding.
  EXPECT_TRUE(frame_to_bgrx(FrameFormat::Bgra, kPaddedFrame.data(), 20, 12, 2, 2, out));
  EXPECT_FALSE(frame_to_bgrx(FrameFormat::Bgra, kPaddedFrame.data(), 19, 12, 2, 2, out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(
      frame_to_bgrx(FrameFormat::Bgra, kPaddedFrame.data(), 24, 4, 2, 2, out));  // stride < row
  EXPECT_FALSE(frame_to_bgrx(FrameFormat::Bgra, kPaddedFrame.data(), 4, 12, 2, 1, out));
  EXPECT_FALSE(frame_to_bgrx(FrameFormat::Bgra, nullptr, 24, 12, 2, 2, out));
}

TEST(FramePictureRegion, TheSendersCropClippedToTheFrameOrElseTheWholeFrame) {
  struct Case {
    std::int32_t x, y;
    std::uint32_t width, height;
    FrameRegion expected;
  };
  const Case cases[] = {
      {0, 0, 0, 0, {0, 0, 640, 480}},             // no crop
      {100, 50, 300, 200, {100, 50, 300, 200}},   // a window inside a larger stream
      {500, 400, 300, 200, {500, 400, 140, 80}},  // running past the edges
      {-20, -10, 120, 60, {0, 0, 100, 50}},       // starting before them
      {700, 0, 50, 50, {0, 0, 640, 480}},         // wholly outside
      {10, 10, 0, 20, {0, 0, 640, 480}},          // empty
  };
  for (const Case& c : cases) {
    const FrameRegion region = frame_picture_region(640, 480, c.x, c.y, c.width, c.height);
    EXPECT_EQ(std::tie(region.x, region.y, region.width, region.height),
              std::tie(c.expected.x, c.expected.y, c.expected.width, c.expected.height))
        << "crop " << c.x << "," << c.y << " " << c.width << "x" << c.height;
  }
}

class PortalGrantTest : public testing::DataHomeTest {};

TEST_F(PortalGrantTest, RoundTripsInAUserOnlyFileInTheDataFolder) {
  const std::filesystem::path file = portal_grant_path();
  EXPECT_EQ(file, root() / "screen-grant.json");
  EXPECT_FALSE(load_portal_grant(file).held());
  ASSERT_EQ(save_portal_grant(file, PortalGrant{"8f0c-token", true}), std::nullopt);
  const PortalGrant loaded = load_portal_grant(file);
  EXPECT_EQ(loaded.restore_token, "8f0c-token");
  EXPECT_TRUE(loaded.screenshot_granted);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
}

TEST_F(PortalGrantTest, MalformedFilesAndImplausibleTokensAreNoGrant) {
  const std::filesystem::path file = portal_grant_path();
  std::filesystem::create_directories(file.parent_path());
  const char* documents[] = {
      "not json",
      "[]",
      R"({"restore_token": 7, "screenshot_granted": "yes"})",
      R"({"restore_token": "has space"})",
      R"({"restore_token": "line\nbreak"})",
  };
  for (const char* document : documents) {
    std::ofstream(file, std::ios::trunc) << document;
    EXPECT_FALSE(load_portal_grant(file).held()) << document;
  }
  std::ofstream(file, std::ios::trunc) << R"({"restore_token": "ok", "screenshot_granted": false})";
  EXPECT_EQ(load_portal_grant(file).restore_token, "ok");
}

}  // namespace
}  // namespace pinlo
