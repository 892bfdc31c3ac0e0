#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/display_text.hpp"

namespace kmi {
namespace {

// Each row: bytes, whether they are well-formed UTF-8, the first code point
// decode_utf8 reads and its length, and the lossy form.
struct Utf8Case {
  const char* what;
  std::string bytes;
  bool valid;
  char32_t first;
  size_t first_length;
  std::string lossy;
};

TEST(Utf8Test, DecodesAndRefusesByTheTable) {
  const std::string kFffd = "\xEF\xBF\xBD";
  const Utf8Case cases[] = {
      {"ASCII", "a", true, U'a', 1, "a"},
      {"two bytes", "\xC3\xA9", true, 0xE9, 2, "\xC3\xA9"},
      {"three bytes", "\xE2\x80\x8B", true, 0x200B, 3, "\xE2\x80\x8B"},
      {"four bytes", "\xF0\x9F\x98\x80", true, 0x1F600, 4, "\xF0\x9F\x98\x80"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true, 0x10FFFF, 4, "\xF4\x8F\xBF\xBF"},
      {"overlong NUL", "\xC0\x80", false, kNotUtf8, 1, kFffd + kFffd},
      {"overlong slash", "\xC1\xAF", false, kNotUtf8, 1, kFffd + kFffd},
      {"overlong three bytes", "\xE0\x80\xAF", false, kNotUtf8, 1, kFffd + kFffd + kFffd},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false, kNotUtf8, 1, kFffd + kFffd + kFffd + kFffd},
      {"high surrogate", "\xED\xA0\x80", false, kNotUtf8, 1, kFffd + kFffd + kFffd},
      {"low surrogate", "\xED\xBF\xBF", false, kNotUtf8, 1, kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, kNotUtf8, 1, kFffd + kFffd + kFffd + kFffd},
      {"F5 lead", "\xF5\x80\x80\x80", false, kNotUtf8, 1, kFffd + kFffd + kFffd + kFffd},
      {"lone continuation", "\x80" "a", false, kNotUtf8, 1, kFffd + "a"},
      {"two of three", "\xE2\x80", false, kNotUtf8, 1, kFffd},
      {"three of four then ASCII", "\xF0\x9F\x98" "a", false, kNotUtf8, 1, kFffd + "a"},
      {"cut by a new lead", "\xC3\xC3\xA9", false, kNotUtf8, 1, kFffd + "\xC3\xA9"},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    size_t length = 0;
    EXPECT_EQ(decode_utf8(c.bytes, 0, &length), c.first);
    EXPECT_EQ(length, c.first_length);
    EXPECT_EQ(to_utf8_lossy(c.bytes), c.lossy);
  }
}

TEST(Utf8Test, EveryScalarValueRoundTrips) {
  std::string text;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp < 0xE000) continue;
    text.clear();
    append_utf8(text, cp);
    size_t length = 0;
    ASSERT_EQ(decode_utf8(text, 0, &length), cp) << std::hex << static_cast<uint32_t>(cp);
    ASSERT_EQ(length, text.size());
    ASSERT_TRUE(is_valid_utf8(text));
  }
  // A surrogate has no UTF-8 form: it is written as U+FFFD.
  text.clear();
  append_utf8(text, 0xDC00);
  EXPECT_EQ(text, "\xEF\xBF\xBD");
}

TEST(Utf8Test, HexValueReadsBothCases) {
  const std::string digits = "0123456789abcdefABCDEF";
  const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(hex_value(digits[i]), values[i]) << digits[i];
  for (const char c : std::string("gG/:@`\0 x", 9)) EXPECT_EQ(hex_value(c), -1) << c;
}

// The escaper shows each kind of ill-formed or hidden input in the launch
// line's notation.
TEST(Utf8Test, TheEscaperShowsIllFormedBytesAsReplacementAndHiddenOnesEscaped) {
  EXPECT_EQ(display_escaped("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(display_escaped("\xED\xA0\x80x"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx");
  EXPECT_EQ(display_escaped("a\x1b[2J\xC2\x85\xE2\x80\xAE\xF3\xA0\x81\x81"),
            "a\\u{1b}[2J\\u{85}\\u{202e}\\u{e0041}");
}

}  // namespace
}  // namespace kmi
