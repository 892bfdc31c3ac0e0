/*
 * Checks three string helpers by comparing exact bytes. html_text must yield text with no live
 * markup and with control or direction-changing characters spelled out. append_script_json_string
 * must yield a JSON literal that holds no markup character, yet parses back to the same text.
 * utf8_prefix must cut by byte count without splitting a character.
 */
#include "trace/html_escape.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace kmi {
namespace {

TEST(HtmlEscapeTest, TextCannotBecomeMarkupAndShowsWhatWouldDisguiseIt) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The row with a NUL passes its length, 15, since a plain literal would end at the NUL. Existing
  // entities get no special treatment: "&amp;" gains a second "amp;".
  const Case cases[] = {
      {"plain read_file", "plain read_file"},
      {"</script><img src=x onerror='a()'>",
       "&lt;/script&gt;&lt;img src=x onerror=&#39;a()&#39;&gt;"},
      {"\"><svg onload=x>", "&quot;&gt;&lt;svg onload=x&gt;"},
      {"a&amp;b", "a&amp;amp;b"},
      {"line\nnext\ttab\r", "line\\nnext\\ttab\\r"},
      {std::string("nul\0esc\x1b[2Jdel\x7f", 15), "nul\\x00esc\\x1b[2Jdel\\x7f"},
      {"\xc2\x85next line", "\\u0085next line"},             // C1 control
      {"\xe2\x80\xaegnp.exe", "\\u202egnp.exe"},             // right-to-left override
      {"\xe2\x81\xa6iso\xe2\x81\xa9", "\\u2066iso\\u2069"},  // isolates
      {"caf\xc3\xa9 \xe2\x9a\xa1 \xf0\x9f\x94\xa7", "caf\xc3\xa9 \xe2\x9a\xa1 \xf0\x9f\x94\xa7"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},  // ill-formed: U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(html_text(c.in), c.out) << c.in;
}

TEST(HtmlEscapeTest, ScriptJsonStringsCannotCloseTheBlockAndReadBackAsTheText) {
  const std::string texts[] = {
      "</script><script>document.title='x'</script>",
      "<!-- <script>",
      "a & b > c",
      std::string("nul\0 \x1b \xc2\x85", 9),
      "\xe2\x80\xa8 \xe2\x80\xa9 \xe2\x80\xae",
      "quote \" backslash \\ slash /",
      "caf\xc3\xa9 \xf0\x9f\x94\xa7",
  };
  for (const std::string& text : texts) {
    std::string literal;
    append_script_json_string(literal, text);
    for (const char c : literal) {
      EXPECT_TRUE(c != '<' && c != '>' && c != '&') << literal;
      // The cast matters where char is signed: the byte 0xC3 of "é" would compare as -61 and fail.
      EXPECT_GE(static_cast<unsigned char>(c), 0x20) << literal;
    }
    EXPECT_EQ(literal.find("\xe2\x80\xa8"), std::string::npos);
    EXPECT_EQ(literal.find("\xe2\x80\xae"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), text) << literal;
  }
  std::string literal;
  // Kept out of the table because it can't round-trip: the byte 0xFF reads back as U+FFFD.
  append_script_json_string(literal, "bad \xff");
  EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), "bad \xef\xbf\xbd");
}

TEST(HtmlEscapeTest, PrefixesEndOnACharacterBoundary) {
  // Two literals, because "\xa1cd" would be read as one long hex escape. The symbol fills bytes 2
  // to 4, so limits 3 and 4 fall back to "ab" and 5 is the first to include it.
  const std::string text =
      "ab\xe2\x9a\xa1"
      "cd";  // "ab⚡cd"
  EXPECT_EQ(utf8_prefix(text, 100), text);
  EXPECT_EQ(utf8_prefix(text, 2), "ab");
  EXPECT_EQ(utf8_prefix(text, 3), "ab");
  EXPECT_EQ(utf8_prefix(text, 4), "ab");
  EXPECT_EQ(utf8_prefix(text, 5), "ab\xe2\x9a\xa1");
  EXPECT_EQ(utf8_prefix(text, 0), "");
}

}  // namespace
}  // namespace kmi
