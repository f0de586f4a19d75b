// The capture-source listing: the commands' parser on arbitrary text, and the bridge's listing of
// arbitrary monitors and windows (titles are bytes other programs chose) read back by that parser.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "capture/bridge/capture_sources.h"
#include "capture/capture_commands.h"
#include "fuzz_check.h"

using namespace pinlo;

namespace {

void check_shape(const Json& list) {
  FUZZ_CHECK(list.is_object() && list.size() == 2);
  for (const char* group : {"displays", "windows"}) {
    FUZZ_CHECK(list.contains(group) && list[group].is_array());
    for (const Json& item : list[group]) {
      FUZZ_CHECK(item.is_object() && item.size() == 3);
      auto it = item.begin();
      FUZZ_CHECK(it.key() == "kind" && it.value().is_string());
      ++it;
      FUZZ_CHECK(it.key() == "id" && it.value().is_number_unsigned());
      ++it;
      FUZZ_CHECK(it.key() == "label" && it.value().is_string());
    }
  }
}

// Whether some object in the JSON text repeats one of the listing's own keys.
bool repeats_a_listing_key(std::string_view text) {
  static const std::set<std::string> kListingKeys = {"displays", "windows", "kind", "id", "label"};
  std::vector<std::multiset<std::string>> keys;
  bool repeated = false;
  const auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) keys.emplace_back();
    if (event == Json::parse_event_t::key) {
      const std::string& key = parsed.get_ref<const std::string&>();
      keys.back().insert(key);
      if (kListingKeys.contains(key) && keys.back().count(key) > 1) repeated = true;
    }
    if (event == Json::parse_event_t::object_end) keys.pop_back();
    return true;
  };
  (void)Json::parse(text.begin(), text.end(), watch, false);
  return repeated;
}

void parse_text(std::string_view text) {
  const Result<Json> list = parse_capture_source_list(text);
  if (list) {
    check_shape(list.value());
    FUZZ_CHECK(!repeats_a_listing_key(text));
  } else {
    FUZZ_CHECK(!list.error().empty());
  }
}

void list_sources(FuzzedDataProvider& input) {
  const std::uint32_t screen_width = input.ConsumeIntegralInRange<std::uint32_t>(0, 1 << 15);
  const std::uint32_t screen_height = input.ConsumeIntegralInRange<std::uint32_t>(0, 1 << 15);
  const double scale = input.ConsumeIntegralInRange(1, 4);
  std::vector<ScreenMonitor> monitors(input.ConsumeIntegralInRange(0, 6));
  for (ScreenMonitor& monitor : monitors) {
    monitor.id = input.ConsumeIntegral<std::uint32_t>();
    monitor.name = input.ConsumeRandomLengthString(16);
    monitor.x = input.ConsumeIntegral<std::int32_t>();
    monitor.y = input.ConsumeIntegral<std::int32_t>();
    monitor.width = input.ConsumeIntegral<std::uint32_t>();
    monitor.height = input.ConsumeIntegral<std::uint32_t>();
  }
  std::vector<ScreenWindow> windows;
  while (input.remaining_bytes() > 0 && windows.size() < 300) {
    ScreenWindow& window = windows.emplace_back();
    window.id = input.ConsumeIntegral<std::uint32_t>();
    window.title = input.ConsumeRandomLengthString(64);
    window.app_name = input.ConsumeRandomLengthString(16);
    window.width = input.ConsumeIntegralInRange<std::uint32_t>(0, 400);
    window.height = input.ConsumeIntegralInRange<std::uint32_t>(0, 400);
  }

  // What is left of each monitor lies on the screen and is not empty.
  const std::vector<ScreenMonitor> visible =
      monitors_on_screen(monitors, screen_width, screen_height);
  FUZZ_CHECK(visible.size() <= monitors.size());
  for (const ScreenMonitor& monitor : visible) {
    FUZZ_CHECK(monitor.x >= 0 && monitor.y >= 0 && monitor.width > 0 && monitor.height > 0);
    FUZZ_CHECK(std::uint64_t{static_cast<std::uint32_t>(monitor.x)} + monitor.width <=
               screen_width);
    FUZZ_CHECK(std::uint64_t{static_cast<std::uint32_t>(monitor.y)} + monitor.height <=
               screen_height);
  }

  // Whatever the titles hold, the commands read the listing the bridge writes.
  const std::string text = capture_source_list_json(visible, windows, scale);
  const Result<Json> list = parse_capture_source_list(text);
  FUZZ_CHECK(list.ok());
  check_shape(list.value());
  const Json& displays = list.value()["displays"];
  FUZZ_CHECK(displays.size() == visible.size());
  for (std::size_t i = 0; i < visible.size(); ++i) {
    FUZZ_CHECK(displays[i]["kind"] == "display" && displays[i]["id"] == visible[i].id);
  }
  const std::vector<ListedSource> listed = listed_windows(windows, scale);
  const Json& listed_json = list.value()["windows"];
  FUZZ_CHECK(listed.size() <= 120 && listed_json.size() == listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    FUZZ_CHECK(listed_json[i]["kind"] == "window" && listed_json[i]["id"] == listed[i].id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  parse_text(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider input(data, size);
  list_sources(input);
  return 0;
}
