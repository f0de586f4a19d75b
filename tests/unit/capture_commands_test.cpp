/*
 * Drives the capture commands with fakes in place of the desktop: a window shell that records
 * calls, a permission switch and a table of plain functions standing in for the capture bridge. A
 * test sets the global script and the permission, calls a command, then compares its result with
 * the recorded window calls, the script's call count and the text in the session log. The fixture
 * hands the fakes to the commands through one environment object. The globals outlive a test, so
 * they have to be reset before the next one relies on them.
 */
#include "capture/capture_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/app_flags.h"
#include "base/session_log.h"
#include "base/texts.h"
#include "capture/interactive_capture.h"
#include "shell/screen_recording_permission.h"
#include "shell/window_shell.h"
#include "test_env.h"

namespace pinlo {
namespace {

// Records window calls in order, with the capture guard's value at each call. Safe from several
// threads: tasks posted to the main thread run at once on the posting thread.
class FakeWindows final : public WindowShell {
 public:
  std::vector<std::string> calls;
  // is_visible reports this for the main window and false for other labels, the overlay included.
  // The overlay's state is kept separately in overlay_visible.
  bool main_visible = true;
  // Atomic because hide clears it on whichever thread runs a capture while slow_capture reads it
  // on another.
  std::atomic<bool> overlay_visible{true};

  // Appends the call, marked when the guard is set at that moment. A hide made with the guard up
  // is stored as "hide overlay [guarded]", so one string comparison checks both the order of calls
  // and the guard's state. The lock covers the vector while captures run on several threads.
  void note(const std::string& call) {
    const std::lock_guard lock(mutex_);
    calls.push_back(call + (OVERLAY_HIDDEN_FOR_SCREENSHOT.load() ? " [guarded]" : ""));
  }
  bool window_exists(std::string_view) override { return true; }
  std::optional<bool> is_visible(std::string_view label) override {
    return label == kMainWindow ? main_visible : false;
  }
  Status show(std::string_view label) override { return record("show", label); }
  Status hide(std::string_view label) override {
    if (label == kOverlayWindow) overlay_visible = false;
    return record("hide", label);
  }
  Status unminimize(std::string_view label) override { return record("unminimize", label); }
  Status set_focus(std::string_view label) override { return record("focus", label); }
  Status set_size(std::string_view, unsigned, unsigned) override { return ok_status(); }
  Status set_position(std::string_view, double, double) override { return ok_status(); }
  Status center(std::string_view) override { return ok_status(); }
  Status set_resizable(std::string_view, bool) override { return ok_status(); }
  std::optional<WindowGeometry> geometry(std::string_view) override { return std::nullopt; }
  std::optional<MonitorInfo> current_monitor(std::string_view) override { return std::nullopt; }
  std::optional<MonitorInfo> primary_monitor() override { return std::nullopt; }
  void activate_application() override {}
  Status main_window() override { return ok_status(); }
  Status emit(std::string_view, const Json&) override { return ok_status(); }
  // Runs the task before returning, as no event loop runs here to pick it up later. A recorded
  // call is therefore already in the list when the poster goes on.
  void post_to_main(std::function<void()> task) override { task(); }
  void quit(int) override {}

 private:
  std::mutex mutex_;
  Status record(const char* what, std::string_view label) {
    note(std::string(what) + " " + std::string(label));
    return ok_status();
  }
};

// One flag answers both questions, so with this fake a request can't grant what the preflight
// refused.
class FakePermission final : public ScreenRecordingPermission {
 public:
  bool granted = true;
  bool preflight() override { return granted; }
  bool request() override { return granted; }
};

// What the fake bridge answers; one test at a time uses it.
struct BridgeScript {
  bool ok = true;
  // Left null, the listing reports success without any text, which the command answers with "Empty
  // capture source list."
  const char* json = nullptr;
  // Left null on a failure, the command has to supply its own message.
  const char* error = nullptr;
  std::string png = "PNGDATA";
  // Goes up for a listing, a grab or a hold. A crop counts only when its rectangle is accepted,
  // because fake_crop then goes through fake_capture.
  int calls = 0;
};
// Global because the bridge functions are plain functions with no context argument through which a
// test could hand them its answers.
BridgeScript script;

// Copies with strdup so that the receiver owns the text and can release it with std::free, the
// function given in kFakeBridge. Null stays null and stands for "no text".
char* duplicate(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

bool fake_list(char** out_json, char** out_error) {
  ++script.calls;
  *out_json = duplicate(script.json);
  *out_error = duplicate(script.error);
  return script.ok;
}

// Clears the outputs first, so a failure or an empty image leaves a null pointer and a zero
// length. The buffer comes from malloc to match std::free in the bridge table. The source id is
// ignored.
bool fake_capture(std::uint32_t, std::uint8_t** out_png, std::size_t* out_len, char** out_error) {
  ++script.calls;
  *out_png = nullptr;
  *out_len = 0;
  *out_error = duplicate(script.error);
  if (script.ok && !script.png.empty()) {
    *out_png = static_cast<std::uint8_t*>(std::malloc(script.png.size()));
    std::memcpy(*out_png, script.png.data(), script.png.size());
    *out_len = script.png.size();
  }
  return script.ok;
}

// Fills in a 2 x 1 screen with id 7, then leaves the image, the error and the call count to
// fake_capture. The line break in the name is deliberate: the snapshot test expects it in the log
// as a backslash and an n.
bool fake_primary(std::uint8_t** out_png, std::size_t* out_len, std::uint32_t* out_id,
                  char** out_name, std::uint32_t* out_width, std::uint32_t* out_height,
                  char** out_error) {
  *out_id = 7;
  *out_name = duplicate("screen\none");
  *out_width = 2;
  *out_height = 1;
  return fake_capture(0, out_png, out_len, out_error);
}

void fake_prepare() {}

// The kept frame: 4 x 3 pixels; the crop answers the script's PNG and notes its rectangle.
struct KeptFrame {
  bool kept = false;
  std::vector<std::uint32_t> crop;
  int released = 0;
};
// The fixture's SetUp does not reset this, so a test that counts releases or relies on a frame
// being absent has to clear it first.
KeptFrame kept;

// A failed hold reports a 0 x 0 size and also drops a frame kept earlier, since kept follows
// script.ok.
bool fake_hold(std::uint32_t* out_width, std::uint32_t* out_height, char** out_error) {
  ++script.calls;
  *out_error = duplicate(script.error);
  kept.kept = script.ok;
  *out_width = script.ok ? 4 : 0;
  *out_height = script.ok ? 3 : 0;
  return script.ok;
}

bool fake_crop(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
               std::uint8_t** out_png, std::size_t* out_len, char** out_error) {
  // Noted before the checks below, so a non-empty crop means the bridge was asked, even when it
  // then refuses.
  kept.crop = {x, y, width, height};
  // The limits repeat the 4 x 3 size that fake_hold reports. A box may touch the far edges: x 1
  // with width 3 ends at 4 and is accepted.
  if (!kept.kept || x + width > 4 || y + height > 3) {
    *out_png = nullptr;
    *out_len = 0;
    *out_error = duplicate("Crop rectangle outside the captured frame");
    return false;
  }
  return fake_capture(0, out_png, out_len, out_error);
}

void fake_release_held() {
  kept.kept = false;
  // Counts calls, not frames dropped: releasing with nothing kept still adds one.
  ++kept.released;
}

// Filled by position, so the order has to follow the struct's fields. pick_source is not given
// here, which the commands treat as a desktop without a chooser. std::free matches the malloc and
// strdup used by the fakes.
const CaptureBridgeFunctions kFakeBridge{fake_list,    fake_capture, fake_capture,
                                         fake_primary, fake_prepare, std::free,
                                         fake_hold,    fake_crop,    fake_release_held};

class CaptureCommandsTest : public testing::DataHomeTest {
 protected:
  void SetUp() override {
    DataHomeTest::SetUp();
    // Both the script and the granted flag are global. Without these two resets, a failure
    // scripted by one test or a permission granted in it would carry over into the next.
    script = BridgeScript{};
    SCREEN_RECORDING_GRANTED_THIS_RUN.store(false);
  }
  // Reads the whole log anew at each call. Lines from earlier steps of the same test are still
  // there, so a search shows that a line was written at some point, not that it came last.
  std::string log() const { return read_file(overlay_session_log_path()); }

  FakeWindows windows;
  FakePermission permission;
  // Declared after windows and permission because members are built in declaration order and this
  // one is given both.
  CaptureEnvironment environment{windows, permission,
                                 [this] {
                                   // The overlay comes back through this callback, not through
                                   // windows.show, which is why the recorded text is
                                   // "show_overlay_window" and not "show overlay".
                                   windows.note("show_overlay_window");
                                   windows.overlay_visible = true;
                                 },
                                 kFakeBridge};
};

TEST(CaptureSourceListTest, ReadsTheBridgeJsonStrictly) {
  struct Case {
    const char* json;
    const char* result;  // the list as sent to the page, or the start of the error
    bool ok;
  };
  // The first case fixes the output form: displays before windows, fields in the order kind, id,
  // label, and unknown fields such as "extra" dropped, whatever order the bridge used. The failing
  // cases give only the start of the error, so the rest of the message may vary.
  const Case cases[] = {
      {R"({"windows":[{"label":"xterm — ~","id":4194317,"kind":"window","extra":1}],)"
       R"("displays":[{"id":241,"kind":"display","label":"Screen — 1920×1080 pt"}]})",
       R"({"displays":[{"kind":"display","id":241,"label":"Screen — 1920×1080 pt"}],)"
       R"("windows":[{"kind":"window","id":4194317,"label":"xterm — ~"}]})",
       true},
      {R"({"displays":[],"windows":[]})", R"({"displays":[],"windows":[]})", true},
      {R"({"displays":[{"kind":"display","id":1}],"windows":[]})", "missing field `label`", false},
      {R"({"displays":[{"kind":"display","id":1,"id":2,"label":"x"}],"windows":[]})",
       "duplicate field `id`", false},
      // A repeated field the listing ignores does not hide a repeated one it reads.
      {R"({"displays":[],"windows":[{"kind":"window","x":1,"x":2,"id":1,"id":2,"label":"a"}]})",
       "duplicate field `id`", false},
      {R"({"displays":[{"kind":"display","id":-1,"label":"x"}],"windows":[]})",
       "invalid type: expected u64 for `id`", false},
      {R"({"displays":[{"kind":"display","id":"1","label":"x"}],"windows":[]})",
       "invalid type: expected u64 for `id`", false},
      {R"({"displays":[]})", "missing field `windows`", false},
      {R"({"displays":[], "windows":[)", "[json.exception.parse_error", false},
  };
  for (const Case& c : cases) {
    Result<Json> list = parse_capture_source_list(c.json);
    // An ASSERT because the branch below reads value() or error() according to c.ok; a mismatch
    // has to end the test before the wrong one is read.
    ASSERT_EQ(list.ok(), c.ok) << c.json << (list ? "" : " -> " + list.error());
    if (c.ok) {
      EXPECT_EQ(list.value().dump(), c.result);
    } else {
      EXPECT_TRUE(list.error().starts_with(c.result)) << list.error();
    }
  }
}

TEST_F(CaptureCommandsTest, ListingFailuresKeepTheirTexts) {
  struct Case {
    bool granted;
    BridgeScript bridge;
    const char* error;
  };
  // The cases follow the listing's steps: permission, the bridge's own failure with and without a
  // text, a success without JSON, JSON that does not parse, and a well-formed list with nothing in
  // it.
  const Case cases[] = {
      {false, {}, "ERR_SCREEN_RECORDING_NOT_GRANTED"},
      {true,
       {false, nullptr, "cannot open X display \":9\" [com.relaynote.desktop.capture 1]"},
       "cannot open X display \":9\" [com.relaynote.desktop.capture 1]"},
      {true, {false, nullptr, nullptr}, "Could not list capture sources."},
      {true, {true, nullptr, nullptr}, "Empty capture source list."},
      {true, {true, "{", nullptr}, "Parse capture sources: [json.exception.parse_error.101]"},
      {true, {true, R"({"displays":[],"windows":[]})", nullptr}, kNoSourcesMessage.data()},
  };
  for (const Case& c : cases) {
    permission.granted = c.granted;
    // Copying the case's script also sets calls back to 0, so the count checked below belongs to
    // this case alone.
    script = c.bridge;
    Result<Json> list = list_capture_sources_sync(environment);
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().starts_with(c.error)) << list.error();
    EXPECT_EQ(script.calls, c.granted ? 1 : 0);  // no permission: the bridge is not asked
  }
  // Only the first case has no permission and only the last has a parsed list, so these two lines
  // come from opposite ends of the loop.
  EXPECT_NE(log().find("capture_sources.preflight preflight=false\n"), std::string::npos);
  EXPECT_NE(log().find("overlay.capture_sources.counts displays=0 windows=0\n"), std::string::npos);
  // The whole message, and the first words the overlay page looks for.
  const std::string no_sources = list_capture_sources_sync(environment).error();
  EXPECT_EQ(no_sources, kNoSourcesMessage);
  EXPECT_TRUE(no_sources.starts_with(kNoSourcesFixedWords));
}

TEST_F(CaptureCommandsTest, SelectedSourceBoundsTheIdBeforeHidingAnything) {
  // 4294967296 is 2^32, one more than the bridge's 32-bit id can hold. Cut down to 32 bits it
  // would become 0 and name a different source.
  Result<std::string> result = capture_selected_source(environment, "display", Json(4294967296ULL));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Invalid source id");
  EXPECT_TRUE(windows.calls.empty());
  EXPECT_EQ(script.calls, 0);
}

TEST_F(CaptureCommandsTest, SelectedSourceChecksTheKindWhileTheOverlayIsAside) {
  // The capital D matters: kinds are matched exactly. The refusal comes after the overlay was
  // hidden, so the error path has to bring it back and clear the guard as well.
  Result<std::string> result = capture_selected_source(environment, "Display", Json(1));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "kind must be \"display\" or \"window\"");
  // Both entries are guarded: the guard goes up before the overlay is hidden and comes down only
  // after it is shown again.
  EXPECT_EQ(windows.calls,
            (std::vector<std::string>{"hide overlay [guarded]", "show_overlay_window [guarded]"}));
  EXPECT_FALSE(OVERLAY_HIDDEN_FOR_SCREENSHOT.load());
  EXPECT_EQ(script.calls, 0);
}

TEST_F(CaptureCommandsTest, SelectedSourceReturnsAPngDataUrl) {
  for (const char* kind : {"display", "window"}) {
    // 4294967295 is the largest 32-bit id and still has to be accepted.
    Result<std::string> result = capture_selected_source(environment, kind, Json(4294967295ULL));
    ASSERT_TRUE(result) << result.error();
    // The text after the comma is the base64 form of the seven bytes PNGDATA: 12 characters, the
    // last two being padding.
    EXPECT_EQ(result.value(), "data:image/png;base64,UE5HREFUQQ==");
    EXPECT_NE(log().find("overlay.capture.full_source kind=" + std::string(kind) +
                         " source_id=4294967295 png_bytes=7\n"),
              std::string::npos);
  }
  script.ok = false;
  script.error = "Window not found for capture.";
  EXPECT_EQ(capture_selected_source(environment, "window", Json(5)).error(),
            "Window not found for capture.");
  // With no text from the bridge, the command falls back to its general failure message.
  script.error = nullptr;
  EXPECT_EQ(capture_selected_source(environment, "window", Json(5)).error(), kCaptureFailedMessage);
  EXPECT_FALSE(OVERLAY_HIDDEN_FOR_SCREENSHOT.load());
}

// A chooser pick, noting whether the overlay was out of the way meanwhile.
bool picked_with_overlay_aside = false;
bool fake_pick(bool window, std::uint8_t** out_png, std::size_t* out_len, char** out_error) {
  // Has to be read during the grab, because the guard is already cleared by the time the command
  // returns.
  picked_with_overlay_aside = OVERLAY_HIDDEN_FOR_SCREENSHOT.load();
  return fake_capture(window ? 1 : 0, out_png, out_len, out_error);
}

TEST_F(CaptureCommandsTest, PickedSourceNeedsTheDesktopsChooserAndStepsTheOverlayAside) {
  // The X11 bridge has no chooser: nothing is hidden for nothing.
  EXPECT_EQ(capture_picked_source(environment, "window").error(),
            "This desktop offers no chooser of its own: pick a source from the list.");
  EXPECT_TRUE(windows.calls.empty());

  CaptureBridgeFunctions with_chooser = kFakeBridge;
  with_chooser.pick_source = fake_pick;
  // Reuses the fixture's callback so that the overlay's return is noted in the same list of calls.
  CaptureEnvironment chooser{windows, permission, environment.show_overlay, with_chooser};
  EXPECT_EQ(capture_picked_source(chooser, "tab").error(),
            "kind must be \"display\" or \"window\"");
  Result<std::string> picked = capture_picked_source(chooser, "window");
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(picked.value(), "data:image/png;base64,UE5HREFUQQ==");
  EXPECT_TRUE(picked_with_overlay_aside);
  // Two commands ran but there is only one hide and show pair: the "tab" kind was refused before
  // the overlay was touched, unlike in capture_selected_source.
  EXPECT_EQ(windows.calls,
            (std::vector<std::string>{"hide overlay [guarded]", "show_overlay_window [guarded]"}));
  EXPECT_FALSE(OVERLAY_HIDDEN_FOR_SCREENSHOT.load());
  EXPECT_NE(log().find("overlay.capture.picked_source kind=window png_bytes=7\n"),
            std::string::npos);

  script.ok = false;
  script.error = "Screen capture was cancelled in the portal's dialog.";
  EXPECT_EQ(capture_picked_source(chooser, "display").error(), script.error);
}

// Grabs that take different times, each noting whether the overlay was back on screen by the
// time it finished.
std::atomic<bool>* overlay_seen_visible = nullptr;
FakeWindows* grabbing_windows = nullptr;

bool slow_capture(std::uint32_t id, std::uint8_t** out_png, std::size_t* out_len,
                  char** out_error) {
  // The id sets the length of the grab: ids 0 to 5 take 0 to 300 ms, so short grabs finish while
  // longer ones are still running.
  std::this_thread::sleep_for(std::chrono::milliseconds(60 * id));
  // Checked after the wait, when shorter captures may have ended. If one of them had already
  // brought the overlay back, this grab would see it. The flag is only ever raised here, so one
  // sighting is enough.
  if (grabbing_windows->overlay_visible.load()) overlay_seen_visible->store(true);
  *out_error = nullptr;
  *out_png = static_cast<std::uint8_t*>(std::malloc(1));
  **out_png = 'P';
  *out_len = 1;
  return true;
}

TEST_F(CaptureCommandsTest, ConcurrentCapturesNeverCatchTheOverlay) {
  std::atomic<bool> seen{false};
  // Both pointers have to be set before the first thread starts, since slow_capture follows them
  // without a check.
  overlay_seen_visible = &seen;
  grabbing_windows = &windows;
  const CaptureBridgeFunctions slow_bridge{fake_list,    slow_capture, slow_capture,
                                           fake_primary, fake_prepare, std::free,
                                           fake_hold,    fake_crop,    fake_release_held};
  CaptureEnvironment slow{windows, permission, [this] { windows.overlay_visible = true; },
                          slow_bridge};
  std::vector<std::jthread> captures;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 6; ++i) {
    // The index is captured by copy because the loop changes it while the threads run; the rest is
    // shared by reference.
    captures.emplace_back([&, i] {
      // Even ids grab a display and odd ones a window, so both kinds have to share the same count
      // of running captures.
      if (capture_selected_source(slow, i % 2 ? "window" : "display", Json(i))) ++succeeded;
    });
  }
  // Destroying a jthread joins it, so all six grabs are over before the results are read.
  captures.clear();
  EXPECT_EQ(succeeded.load(), 6);
  EXPECT_FALSE(seen.load());
  // The last capture out brings the overlay back and clears the guard.
  EXPECT_TRUE(windows.overlay_visible.load());
  EXPECT_FALSE(OVERLAY_HIDDEN_FOR_SCREENSHOT.load());
}

TEST_F(CaptureCommandsTest, SnapshotNeedsEitherPermissionSignal) {
  permission.granted = false;
  Result<std::string> refused = capture_current_screen_snapshot(environment);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "ERR_SCREEN_RECORDING_NOT_GRANTED");
  EXPECT_TRUE(windows.calls.empty());
  EXPECT_NE(log().find("overlay.capture.current_screen.permission_denied preflight=false "
                       "granted_this_run=false executable=/"),
            std::string::npos);

  // The permission fake still refuses, so this flag alone has to let the snapshot through.
  SCREEN_RECORDING_GRANTED_THIS_RUN.store(true);
  Result<std::string> snapshot = capture_current_screen_snapshot(environment);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot.value(), "data:image/png;base64,UE5HREFUQQ==");
  // Main is hidden and stays hidden; only the overlay comes back.
  EXPECT_EQ(windows.calls,
            (std::vector<std::string>{"hide main [guarded]", "hide overlay [guarded]",
                                      "show_overlay_window [guarded]"}));
  EXPECT_FALSE(OVERLAY_HIDDEN_FOR_SCREENSHOT.load());
  // The length 34 is the 22 characters of "data:image/png;base64," plus 12 of base64. The line
  // break in the monitor's name is logged in escaped form, which keeps the entry on one line.
  for (const char* line :
       {"main.hide_for_capture source=current_screen_snapshot\n",
        "screenshot.xcb.success monitor_id=7 monitor_name=screen\\none full_width=2 "
        "full_height=1 crop_x=0 crop_y=0 width=2 height=1 bytes=7\n",
        "screenshot.silent.success mode=xcb bytes=7\n",
        "overlay.capture.current_screen data_url_len=34\n"}) {
    EXPECT_NE(log().find(line), std::string::npos) << line;
  }
}

TEST_F(CaptureCommandsTest, KeptFrameIsCroppedOnceAndDropped) {
  kept = KeptFrame{};
  SCREEN_RECORDING_GRANTED_THIS_RUN.store(true);
  Result<Json> frame = capture_current_screen_frame(environment);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame.value(), (Json{{"width", 4}, {"height", 3}}));
  EXPECT_EQ(windows.calls,
            (std::vector<std::string>{"hide main [guarded]", "hide overlay [guarded]",
                                      "show_overlay_window [guarded]"}));
  EXPECT_NE(log().find("overlay.capture.current_screen_frame.kept width=4 height=3\n"),
            std::string::npos);

  // The box reaches exactly to the right and bottom edges of the 4 x 3 frame: 1 + 3 = 4 and 1 + 2
  // = 3.
  Result<std::string> crop = crop_current_screen_frame(environment, PixelBox{1, 1, 3, 2});
  ASSERT_TRUE(crop) << crop.error();
  EXPECT_EQ(crop.value(), "data:image/png;base64,UE5HREFUQQ==");
  EXPECT_EQ(kept.crop, (std::vector<std::uint32_t>{1, 1, 3, 2}));
  EXPECT_NE(log().find("overlay.capture.current_screen_frame.cropped x=1 y=1 width=3 height=2 "
                       "png_bytes=7\n"),
            std::string::npos);
  EXPECT_EQ(kept.released, 1);

  // The frame went with the first crop; a box past 32 bits never reaches the bridge.
  struct Case {
    PixelBox box;
    bool reaches_bridge;
  };
  // 2^32 cut down to 32 bits is 0, which would turn the second box into the first. Both give the
  // same error text, so only the noted rectangle tells them apart.
  for (const Case& c : {Case{{0, 0, 1, 1}, true}, Case{{1ULL << 32, 0, 1, 1}, false}}) {
    kept.crop.clear();
    Result<std::string> refused = crop_current_screen_frame(environment, c.box);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Crop rectangle outside the captured frame");
    EXPECT_EQ(!kept.crop.empty(), c.reaches_bridge);
  }
  // One release for the successful crop and one for each refusal, including the box that was never
  // passed to the bridge's crop.
  EXPECT_EQ(kept.released, 3);

  script.ok = false;
  script.error = "Monitor capture failed: no display";
  Result<Json> failed = capture_current_screen_frame(environment);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Monitor capture failed: no display");
}

TEST_F(CaptureCommandsTest, InteractiveCaptureReportsTheToolsOutcome) {
  // A stand-in region tool, found first because PATH holds nothing else. It notes where it was
  // asked to write and who may read that folder.
  const std::filesystem::path tools = home_ / "tools";
  const std::filesystem::path runtime = home_ / "runtime";
  const std::filesystem::path seen = home_ / "seen.txt";
  std::filesystem::create_directories(tools);
  std::filesystem::create_directories(runtime);
  // Copied into strings because setenv may invalidate what getenv returned. saved_runtime is later
  // used only to tell whether the variable was set at all.
  const std::string saved_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved_runtime_text = saved_runtime != nullptr ? saved_runtime : "";
  // The checks that follow are EXPECT, not ASSERT, so a failed one still reaches the lines that
  // restore the environment.
  setenv("PATH", tools.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  struct Case {
    const char* script;  // `maim -s PATH`: $2 is where the image goes
    const char* result;
    // Each text differs from the other cases' texts, as the log still holds the lines of earlier
    // runs.
    const char* log;
  };
  // An image is returned only when the tool exits with 0 and the file exists; either one missing
  // counts as cancelled.
  const Case cases[] = {
      {"exit 1", "Screenshot cancelled", "command_ok=false exists=false"},
      {"exit 0", "Screenshot cancelled", "command_ok=true exists=false"},
      {"printf PNGDATA > \"$2\"; exit 3", "Screenshot cancelled", "command_ok=false exists=true"},
      {"printf PNGDATA > \"$2\"", "data:image/png;base64,UE5HREFUQQ==", "data_url_len=34"},
  };
  for (const Case& c : cases) {
    {
      // The inner block closes the file before the tool is run, so the script is complete on disk.
      // Its first line of output replaces seen.txt and the second is appended: the image path,
      // then the folder's mode. stat is called by its full path because PATH holds only the tools
      // folder.
      std::ofstream tool(tools / "maim");
      tool << "#!/bin/sh\nprintf '%s\\n' \"$2\" > '" << seen.string()
           << "'\n/usr/bin/stat -c %a \"${2%/*}\" >> '" << seen.string() << "'\n"
           << c.script << "\n";
    }
    // A newly written file is not executable, so the tool could not be started without this.
    std::filesystem::permissions(tools / "maim", std::filesystem::perms::owner_all);
    // Cleared for each case, so the check after the loop sees the calls of the last, successful
    // one.
    windows.calls.clear();
    Result<std::string> outcome = capture_interactive_screenshot(windows);
    EXPECT_EQ(outcome ? outcome.value() : outcome.error(), c.result) << c.script;
    EXPECT_NE(log().find(c.log), std::string::npos) << c.script;
    // The image went to a folder of our own under the runtime folder, gone with it afterwards.
    std::ifstream noted(seen);
    std::string image;
    std::string mode;
    std::getline(noted, image);
    std::getline(noted, mode);
    // The expected layout is runtime, then one folder, then the image. Mode 700 means that only
    // the owner may enter or read that folder.
    const std::filesystem::path folder = std::filesystem::path(image).parent_path();
    EXPECT_EQ(folder.parent_path(), runtime) << image;
    EXPECT_EQ(mode, "700") << c.script;
    EXPECT_FALSE(std::filesystem::exists(folder)) << c.script;
  }
  setenv("PATH", saved_path.c_str(), 1);
  if (saved_runtime != nullptr) {
    setenv("XDG_RUNTIME_DIR", saved_runtime_text.c_str(), 1);
  } else {
    // A variable that was not set before is removed again, as an empty value would not be the same
    // thing.
    unsetenv("XDG_RUNTIME_DIR");
  }
  // The entries carry no guard mark, so the main window is shown and focused while the guard is
  // down.
  EXPECT_EQ(windows.calls, (std::vector<std::string>{"show main", "focus main"}));
  EXPECT_NE(log().find("screenshot.interactive.start path=" + runtime.string()), std::string::npos);
}

}  // namespace
}  // namespace pinlo
