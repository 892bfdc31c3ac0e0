// The pass over every string of a JSON text: the paths it names, repeated
// keys and which value a last-wins parser keeps, depth beyond the message
// reader's limit, and the texts it refuses.

#include "json/json_strings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/protocol.hpp"

namespace kmi {
namespace {

// Runs for_each_json_string over whole texts and compares the keys and strings it reports, in text
// order, with expected lists. walk copies each callback into a Seen, so the results outlive the
// pass and can be compared field by field, repeat note included. Numbers, booleans and null give
// no entry, and a refused text must give none either.
struct Seen {
  std::string text;
  std::string where;
  bool is_key;
  std::string note;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << (s.is_key ? "key " : "") << s.where << " = " << s.text << s.note;
}

std::vector<Seen> walk(std::string_view text, bool* ok = nullptr) {
  std::vector<Seen> seen;
  const bool read = for_each_json_string(text, [&](const JsonString& s) {
    // The note is made inside the callback, while the JsonString it is built from is at hand.
    seen.push_back({std::string(s.text), std::string(s.where), s.is_key, repeated_key_note(s)});
  });
  if (ok) *ok = read;
  return seen;
}

TEST(JsonStringsTest, EveryKeyAndStringWithItsPath) {
  const std::vector<Seen> expected = {
      {"a", "a", true, ""},
      {"x\"y\n\u00e9\U0001F600", "a[0]", false, ""},
      {"b.c", "a[1][\"b.c\"]", true, ""},
      {"d", "a[1][\"b.c\"]", false, ""},
      {"e", "e", true, ""},
      {"\xEF\xBF\xBD", "e", false, ""},  // a lone surrogate
  };
  // A key is reported with the path of its value, and one containing a dot is bracketed and quoted
  // so that it cannot pass for two steps. The surrogate pair becomes one character.
  EXPECT_EQ(walk(R"( {"a":["x\"y\n\u00e9\ud83d\ude00",{"b.c":"d"},1,-2.5e3,true,null],"e":"\udc00"} )"),
            expected);
}

TEST(JsonStringsTest, RepeatedKeysSayWhichValueParsersKeep) {
  const auto seen = walk(R"({"result":{"text":"first"},"result":{"text":"second","k":[{"t":"a","t":"b"}]}})");
  ASSERT_EQ(seen.size(), 11u);
  EXPECT_EQ(seen[1], (Seen{"text", "result.text", true,
                           " (key \"result\" repeated: value 1 of 2; parsers keep the last)"}));
  EXPECT_EQ(seen[2], (Seen{"first", "result.text", false,
                           " (key \"result\" repeated: value 1 of 2; parsers keep the last)"}));
  EXPECT_EQ(seen[5], (Seen{"second", "result.text", false,
                           " (key \"result\" repeated: value 2 of 2, the one parsers keep)"}));
  // Under two repeated keys the note names the nearer one, "t" rather than "result". "1 of 2" also
  // means that repeats are counted before the first value is reported.
  EXPECT_EQ(seen[8], (Seen{"a", "result.k[0].t", false,
                           " (key \"t\" repeated: value 1 of 2; parsers keep the last)"}));
  EXPECT_EQ(seen[10], (Seen{"b", "result.k[0].t", false,
                           " (key \"t\" repeated: value 2 of 2, the one parsers keep)"}));
  // A key spelt with an escape is the same key.
  const auto escaped = walk(R"({"a":"1","\u0061":"2"})");
  EXPECT_EQ(escaped[1].note, " (key \"a\" repeated: value 1 of 2; parsers keep the last)");
}

TEST(JsonStringsTest, NoDepthLimitAndRefusesWhatIsNotJson) {
  std::string deep = R"({"jsonrpc":"2.0","id":1,"result":{"pad":)" + std::string(5000, '[') +
                     std::string(5000, ']') + R"(,"content":[{"type":"text","text":"deep"}]}})";
  EXPECT_FALSE(read_value(deep));  // beyond the reader's limit
  bool ok = false;
  const auto seen = walk(deep, &ok);
  EXPECT_TRUE(ok);
  // Calling back() on an empty vector is undefined, so the test must stop here if nothing was
  // seen.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (Seen{"deep", "result.content[0].text", false, ""}));

  for (const std::string& text :
       {std::string(""), std::string("{"), std::string("{\"a\" 1}"), std::string("[1,]"),
        std::string("{\"a\":1,}"), std::string("\"a\tb\""), std::string("[1] x"),
        std::string("nul"), std::string("\"\\x\""), std::string(100000, '[')}) {
    // Starts as true so that the false expected below can only come from walk, which stores there
    // whether the text was read.
    bool refused = true;
    // Holds even where a good key precedes the error, as in {"a" 1}: nothing is reported until the
    // whole text has proved valid.
    EXPECT_TRUE(walk(text, &refused).empty()) << text;
    EXPECT_FALSE(refused) << text;
  }
}

}  // namespace
}  // namespace kmi
