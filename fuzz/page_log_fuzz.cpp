// The session-log writer with a page's scope and message: whatever they hold, the file gains
// exactly one line, capped, with every control character escaped.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/session_log.h"
#include "base/text.h"
#include "fuzz_check.h"
#include "main/log_commands.h"

using namespace pinlo;

namespace {

std::filesystem::path data_home;

void remove_data_home() {
  std::error_code ignored;
  std::filesystem::remove_all(data_home, ignored);
}

// Reads the log and removes it, so that each input starts from an empty file.
std::string take_log() {
  const std::filesystem::path path = overlay_session_log_path();
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  in.close();
  std::filesystem::remove(path);
  return content.str();
}

// Characters escaped into "\u00NN", the longest form one character takes in the file.
constexpr std::size_t kWidestEscape = 6;
constexpr std::size_t kLinePrefix = 48;  // "[{ms}] [{scope}] " without the scope

void check_one_line(const std::string& line, std::size_t max_chars) {
  FUZZ_CHECK(!line.empty() && line.back() == '\n');
  FUZZ_CHECK(line.find('\n') == line.size() - 1);
  FUZZ_CHECK(line.size() <= kLinePrefix + kWidestEscape * max_chars);
  // Valid UTF-8 without a control character: C0, DEL, or C1 (encoded as 0xC2 0x80..0x9F).
  FUZZ_CHECK(utf8_lossy(line) == line);
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    FUZZ_CHECK(byte >= 0x20 && byte != 0x7F);
    FUZZ_CHECK(!(byte == 0xC2 && static_cast<unsigned char>(line[i + 1]) < 0xA0));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (std::filesystem::temp_directory_path() / "pinlo-fuzz-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  data_home = pattern;
  setenv("XDG_DATA_HOME", pattern.c_str(), 1);
  std::atexit(remove_data_home);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string scope = input.ConsumeRandomLengthString(200);
  const std::string message = input.ConsumeRemainingBytesAsString();

  append_overlay_debug_log(scope, message);
  const std::string page_line = take_log();
  // "scope={scope} {message}" under the page caps, which the session log's own caps exceed.
  const std::size_t page_chars = 6 + kPageLogScopeMaxChars + 1 + kPageLogMessageMaxChars;
  static_assert(6 + kPageLogScopeMaxChars + 1 + kPageLogMessageMaxChars <= kLogMessageMaxChars);
  check_one_line(page_line, std::string_view("overlay_ts").size() + page_chars);
  FUZZ_CHECK(page_line.find("] [overlay_ts] scope=") != std::string::npos);

  append_session_log(scope, message);
  check_one_line(take_log(), kLogScopeMaxChars + 1 + kLogMessageMaxChars + 1);
  return 0;
}
