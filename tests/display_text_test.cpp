// The one escaper for text shown on a terminal, and the columns text takes.

#include "base/display_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kmi {
namespace {

TEST(DisplayTextTest, EscapesWhatCouldChangeTheScreenOrHideText) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"plain é ⚡ 📊 \xC2\xA0 \"q\" \\", "plain é ⚡ 📊 \xC2\xA0 \"q\" \\"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0end", 7), "nul\\0end"},
      {"\x1b[2J\x07\x7f", "\\u{1b}[2J\\u{7}\\u{7f}"},
      {"c1 \xC2\x9B", "c1 \\u{9b}"},
      {"add\u202Edda", "add\\u{202e}dda"},                        // bidi override
      {"\u2066x\u2069 \u200E\u200F\u061C", "\\u{2066}x\\u{2069} \\u{200e}\\u{200f}\\u{61c}"},
      {"ze\u200Bro\u2060\uFEFF", "ze\\u{200b}ro\\u{2060}\\u{feff}"},  // zero-width
      {"pass\u200Dword", "pass\\u{200d}word"},                       // ZWJ in Latin
      {"ok\U000E0041", "ok\\u{e0041}"},                              // tag character
      {"soft\u00ADhyphen\u2028", "soft\\u{ad}hyphen\\u{2028}"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      // Part of the writing: a ZWJ inside an emoji sequence, a ZWNJ in Persian.
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
      {"\u0645\u06CC\u200C\u062E", "\u0645\u06CC\u200C\u062E"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_escaped(c.text), c.shown) << c.shown;

  EXPECT_EQ(display_escaped("say \"hi\" \\ \x1b", {.quotes = true}), "say \\\"hi\\\" \\\\ \\u{1b}");
  EXPECT_EQ(display_escaped("two\nlines\x1b", {.keep_line_feeds = true}), "two\nlines\\u{1b}");
}

TEST(DisplayTextTest, ColumnsOfWideCombiningAndJoinedText) {
  struct Case {
    std::string text;
    size_t width;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 3},
      {"é", 1},                                           // precomposed
      {"e\u0301", 1},                                     // combining acute
      {"日本語", 6},                                       // CJK
      {"한국", 4},                                         // Hangul
      {"📊", 2},
      {"⚡", 2},
      {"\u2764\uFE0F", 2},                                // emoji presentation
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 2},  // one family
      {"\U0001F44D\U0001F3FD", 2},                        // skin tone
      {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 4},    // two flags
      {"\u0645\u06CC\u200C\u062E", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;

  EXPECT_EQ(display_prefix("日本語", 5), "日本");
  EXPECT_EQ(display_prefix("ae\u0301b", 2), "ae\u0301");
  EXPECT_EQ(display_prefix("x\U0001F468\u200D\U0001F469y", 3), "x\U0001F468\u200D\U0001F469");
  EXPECT_EQ(display_prefix("abc", 10), "abc");
}

}  // namespace
}  // namespace kmi
