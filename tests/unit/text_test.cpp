/*
 * Runs the text helpers on mixed ASCII and multi-byte input, including malformed bytes, and
 * compares the results with exact strings.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace pinlo {
namespace {

TEST(TrimWhitespace, RemovesAsciiAndUnicodeSpaceOnBothSides) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // Space between words stays, and input that is empty or all space gives an empty result.
  const Case cases[] = {
      {"  overlay  ", "overlay"},
      {"\t\r\noverlay\n", "overlay"},
      {"\u00A0\u3000work space\u2003", "work space"},
      {"   ", ""},
      {"", ""},
      {"é", "é"},
      {"a\u00A0", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_whitespace(c.input), c.expected) << c.input;
}

TEST(Utf8Prefix, CountsCharactersNotBytes) {
  EXPECT_EQ(utf8_prefix("héllo", 2), "hé");
  EXPECT_EQ(utf8_prefix("日本語", 2), "日本");
  EXPECT_EQ(utf8_prefix("🙂🙂", 1), "🙂");
  EXPECT_EQ(utf8_prefix("abc", 10), "abc");
  // A stray continuation byte counts as one character and is kept whole.
  EXPECT_EQ(utf8_prefix("\x80"
                        "ab",
                        2),
            "\x80"
            "a");
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
  EXPECT_EQ(utf8_lossy("ok"), "ok");
  // The literal is split because b is a hex digit and would otherwise be read into the \xFF
  // escape.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\uFFFDb");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // a UTF-16 surrogate
  // Replacement goes byte by byte: E6 97 is a valid start of a three-byte character, yet it gives
  // two U+FFFD, not one.
  EXPECT_EQ(utf8_lossy("\xE6\x97"), "\uFFFD\uFFFD");            // truncated
}

}  // namespace
}  // namespace pinlo
