// Reading lines into messages and dynamic values, and the compact writer.

#include "json/protocol.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace kmi {
namespace {

// Depth 3 gives "[[[]]]": the brackets balance, and the innermost array is empty. The depth must
// not be negative, because the cast to size_t would turn it into an enormous length.
std::string nested_arrays(int depth) {
  return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
}

// A message nested `depth` levels deep in all, the outer object counting.
std::string message_nested(int depth) {
  // The object takes one level and the arrays take the rest, so a depth of 127 puts 126 arrays
  // under params. The depth must be at least 2: with 1 there would be no arrays, and params would
  // have no value at all.
  return R"({"jsonrpc":"2.0","params":)" + nested_arrays(depth - 1) + "}";
}

// This table settles acceptance alone; the values that end up in the fields are checked by the
// tests that follow.
TEST(ReadMessageTest, AcceptsOrRejectsLines) {
  // The line is a std::string rather than a char pointer so that it can carry a NUL byte in its
  // middle or at its end.
  struct Case {
    std::string line;
    bool ok;
  };
  // The cases with a NUL pass their length explicitly: the plain object is 17 bytes, so 18 takes
  // in the NUL behind it. Without the count the string would stop at the NUL, and the first such
  // case would be a valid line. The "id":null,"id":2 case shows that a null member still counts as
  // seen when duplicates are looked for. The last two cases fix the depth limit from both sides,
  // 127 accepted and 128 refused.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x"}})", true},
      {R"({"jsonrpc":"1.0"})", true},  // the version is not compared
      {R"({"jsonrpc":""})", true},
      {R"({"method":"tools/call","params":{}})", false},  // jsonrpc missing
      {R"({"jsonrpc":null})", false},
      {R"({"jsonrpc":2})", false},
      {R"({"jsonrpc":["2.0"]})", false},
      {R"({"jsonrpc":"2.0","id":1,"id":2})", false},  // duplicate known key
      {R"({"jsonrpc":"2.0","id":null,"id":2})", false},
      {R"({"jsonrpc":"2.0","jsonrpc":"2.0"})", false},
      {R"({"jsonrpc":"2.0","method":null})", true},
      {R"({"jsonrpc":"2.0","method":7})", false},
      {R"({"jsonrpc":"2.0","method":{}})", false},
      {R"({"jsonrpc":"2.0","method":true})", false},
      {R"({"jsonrpc":"2.0","x":{"a":[1,{"b":null}]},"y":[[]]})", true},  // unknown keys skipped
      {R"({"jsonrpc":"2.0","x":1,"x":2})", true},  // unknown keys may repeat
      {R"({"jsonrpc":"2.0","x":[1,}]})", false},    // skipped values must be well-formed
      {R"({"jsonrpc":"2.0","ID":1,"Id":2})", true},  // keys are case-sensitive
      {R"({"jsonrpc":"2.0"}  	)", true},  // trailing spaces and a tab
      {" \t\r\n{\"jsonrpc\":\"2.0\"}", true},
      {R"({"jsonrpc":"2.0"}x)", false},
      {R"({"jsonrpc":"2.0"} {})", false},
      {R"({"jsonrpc":"2.0"},)", false},
      {std::string("{\"jsonrpc\":\"2.0\"}\0", 18), false},  // NUL after the value
      {std::string("{\"jsonrpc\":\"2.0\"} \0 ", 20), false},
      {std::string("{\"jsonrpc\":\"2\0\"}", 16), false},   // raw NUL in a string
      {"\xEF\xBB\xBF{\"jsonrpc\":\"2.0\"}", false},        // byte order mark
      {R"(["2.0",1,"tools/call",{"name":"x"},null,null])", true},
      {R"(["2.0",null,null,null,null,null])", true},
      {R"(["2.0",1,"tools/call",{},null])", false},  // five elements
      {R"(["2.0",1,"tools/call",{},null,null,null])", false},  // seven
      {R"([null,1,"m",{},null,null])", false},
      {R"(["2.0",1,5,{},null,null])", false},
      {R"([["2.0"],1,"m",{},null,null])", false},
      {"[]", false},
      {"", false},
      {"   ", false},
      {R"("jsonrpc")", false},
      {"42", false},
      {"true", false},
      {"null", false},
      {R"({"jsonrpc":"2.0")", false},
      {R"({"jsonrpc":"2.0",})", false},
      {R"({'jsonrpc':'2.0'})", false},
      {message_nested(127), true},
      {message_nested(128), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_message(c.line).has_value(), c.ok) << c.line;
  }
}

// The members arrive out of their usual order, with an unknown nested one first and jsonrpc last,
// so a reader that relied on order or stopped early would fail here. The two literals join into a
// single line.
TEST(ReadMessageTest, FillsFields) {
  const auto message = read_message(
      R"({"z":{"q":[1]},"params":{"name":"read_file","arguments":{"path":"/etc"}},)"
      R"("method":"tools/call","id":"abc","result":[1,2],"error":{"code":-1},"jsonrpc":"2.0"})");
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->jsonrpc, "2.0");
  EXPECT_EQ(message->id, JsonValue("abc"));
  EXPECT_EQ(message->method, "tools/call");
  // Params are held as a dynamic value here, so they are written with sorted keys: "arguments"
  // comes before "name" although it was sent after it. The text kept by read_tool_call keeps the
  // sent order instead.
  EXPECT_EQ(write_compact(*message->params), R"({"arguments":{"path":"/etc"},"name":"read_file"})");
  EXPECT_EQ(message->result, JsonValue::parse("[1,2]"));
  EXPECT_EQ(message->error, JsonValue::parse(R"({"code":-1})"));
}

TEST(ReadMessageTest, NullMeansAbsent) {
  const auto message =
      read_message(R"({"jsonrpc":"2.0","id":null,"method":null,"params":null,"result":null,"error":null})");
  ASSERT_TRUE(message.has_value());
  // Each operand is tested for presence, not for its JSON value. A field holding a JSON null would
  // count as present and fail the test.
  EXPECT_FALSE(message->id || message->method || message->params || message->result || message->error);
}

// The slots are jsonrpc, id, method, params, result and error, in that order. Nothing but its
// position tells the reader what an element is, and a null in the last slot leaves error absent
// just as a null member does.
TEST(ReadMessageTest, ArrayFormIsPositional) {
  const auto message =
      read_message(R"(["2.0", 7, "tools/call", {"name":"execute_command"}, {"ok":true}, null])");
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->jsonrpc, "2.0");
  EXPECT_EQ(message->id, JsonValue(7u));
  EXPECT_EQ(message->method, "tools/call");
  ASSERT_TRUE(message->params.has_value());
  EXPECT_EQ((*message->params)["name"], "execute_command");
  EXPECT_EQ(message->result, JsonValue::parse(R"({"ok":true})"));
  EXPECT_FALSE(message->error.has_value());
}

// Unlike a message, a value may be of any kind at the top level and may repeat a key. The rules on
// trailing text, NUL bytes, the byte order mark and the depth of 127 are the same for both
// readers.
TEST(ReadValueTest, AcceptsOrRejectsLines) {
  struct Case {
    std::string line;
    bool ok;
  };
  const Case cases[] = {
      {"0", true},
      {" \"text\" ", true},
      {"null", true},
      {"[1,2]\t", true},
      {R"({"a":1,"a":2})", true},
      {"", false},
      {"\t ", false},
      {"1 2", false},
      {"{} ]", false},
      {std::string("[1]\0", 4), false},
      {std::string("\0[1]", 4), false},
      {"\xEF\xBB\xBF[]", false},
      {"1e400", false},  // overflows to infinity, which JSON cannot hold
      {"-1e400", false},
      {nested_arrays(127), true},
      {nested_arrays(128), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_value(c.line).has_value(), c.ok) << c.line;
  }
}

// Objects and arrays share one depth count. Here 126 objects around one empty array make 127
// levels, which is accepted; one more array around them makes 128, which is refused.
TEST(ReadValueTest, NestedObjectsCountTowardsTheLimit) {
  std::string deep;
  for (int i = 0; i < 126; ++i) deep += R"({"k":)";
  deep += "[]";
  for (int i = 0; i < 126; ++i) deep += "}";
  EXPECT_TRUE(read_value(deep).has_value());
  EXPECT_FALSE(read_value("[" + deep + "]").has_value());
}

// The two extremes are 2^64-1 and -2^63. A double has 53 bits of precision and could not hold the
// first exactly, so a detour through floating point would show in the written digits.
TEST(ReadValueTest, IntegersStayExact) {
  const auto max = read_value("18446744073709551615");
  ASSERT_TRUE(max.has_value());
  EXPECT_TRUE(max->is_number_unsigned());
  EXPECT_EQ(max->get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(write_compact(*max), "18446744073709551615");

  const auto negative = read_value("-9223372036854775808");
  ASSERT_TRUE(negative.has_value());
  // In nlohmann's library is_number_integer holds for signed and unsigned integers alike, so the
  // check after it is needed to establish that the value is stored as signed.
  EXPECT_TRUE(negative->is_number_integer());
  EXPECT_FALSE(negative->is_number_unsigned());
  EXPECT_FALSE(negative->is_number_float());
  EXPECT_EQ(write_compact(*negative), "-9223372036854775808");

  const auto small = read_value("-3");
  ASSERT_TRUE(small.has_value());
  EXPECT_FALSE(small->is_number_float());
  EXPECT_EQ(small->get<int64_t>(), -3);

  const auto real = read_value("1.5");
  ASSERT_TRUE(real.has_value());
  EXPECT_TRUE(real->is_number_float());
}

// JSON sets no range on integers. One that fits no 64-bit type reads as the
// nearest float, wherever it stands; digits inside strings stay text, and an
// integer beyond any float fails like 1e400, and one with a leading zero is
// not JSON at any length.
TEST(ReadValueTest, IntegersBeyondSixtyFourBitsReadAsFloats) {
  // An empty `written` means the line must be refused; otherwise it is the exact text the value is
  // written back as.
  struct Case {
    std::string line;
    std::optional<std::string> written;
  };
  // The first two cases lie one step outside the 64-bit ranges: 2^64 and -2^63-1. The key k\"1 has
  // an escaped quote before its digit, so a scan for long integers must not take that quote for
  // the end of the string. "-0" is written as 0, while "-0.0" stays a float and keeps its sign.
  const Case cases[] = {
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {R"({"a":"123456789012345678901234567890","b":[123456789012345678901234567890]})",
       R"({"a":"123456789012345678901234567890","b":[1.2345678901234568e+29]})"},
      {R"({"k\"1":18446744073709551616})", R"({"k\"1":1.8446744073709552e+19})"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"1" + std::string(400, '0'), std::nullopt},
      {"[18446744073709551616,]", std::nullopt},
      // A leading zero is no integer at any length: left to fail as JSON.
      {"018446744073709551616", std::nullopt},
      {"-018446744073709551616", std::nullopt},
      {"[0.4999990005440420431388999680,000000049999900054404204313843950250672]", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<JsonValue> value = read_value(c.line);
    // Presence is compared with an assertion that ends the test, so once a value is found below,
    // c.written is known to hold text and may be dereferenced.
    ASSERT_EQ(value.has_value(), c.written.has_value()) << c.line;
    if (value) {
      EXPECT_EQ(write_compact(*value), *c.written) << c.line;
    }
  }
  // The same conversion must apply when a whole message is read: 10^20 is above 2^64, about 1.8 *
  // 10^19, so the id comes back as the float 1e+20 and the message is not refused.
  const auto message = read_message(R"({"jsonrpc":"2.0","id":100000000000000000000,"method":"m"})");
  ASSERT_TRUE(message.has_value());
  ASSERT_TRUE(message->id.has_value());
  EXPECT_EQ(write_compact(*message->id), "1e+20");
}

// White space outside strings disappears from the kept text while the members stay in the order
// sent, name before arguments. The limit of 1000 is far from reached, so nothing is cut here.
TEST(ReadToolCallTest, KeepsNameAndCompactParams) {
  const auto call = read_tool_call(
      R"( {"params" : { "name" : "read_file" , "arguments" : {"path":"/a\"b","n":[1, 2.5]} },)"
      R"( "method":"tools/call", "jsonrpc":"2.0", "id":1 } )",
      1000);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->name, "read_file");
  EXPECT_EQ(call->params, R"({"name":"read_file","arguments":{"path":"/a\"b","n":[1,2.5]}})");
}

// Params already written compactly are kept as sent; any other form is
// written anew. Both must give the same text.
TEST(ReadToolCallTest, ParamsTextWhateverFormTheyCameIn) {
  // `params` is the text expected for the params member alone, whatever surrounds it in the line.
  struct Case {
    std::string line;
    std::string params;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","arguments":{"n":[1,20,{}],"t":true,"f":false,"z":null}}})",
       R"({"name":"x","arguments":{"n":[1,20,{}],"t":true,"f":false,"z":null}})"},
      {R"({"params":{"name":"x","a":"s p a c e d"},"method":"tools/call","jsonrpc":"2.0"})",
       R"({"name":"x","a":"s p a c e d"})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x","a":{ "b":[1, 2]}}})",
       R"({"name":"x","a":{"b":[1,2]}})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params": {"name":"x"} ,"id":2})", R"({"name":"x"})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x","n":-0}})", R"({"name":"x","n":0})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x","n":-3}})", R"({"name":"x","n":-3})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x","n":1.50}})", R"({"name":"x","n":1.5})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x","n":1e2}})", R"({"name":"x","n":100.0})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x","n":123456789012345678901}})",
       R"({"name":"x","n":1.2345678901234568e+20})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x","n":1234567890123456789}})",
       R"({"name":"x","n":1234567890123456789})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x","s":"a\/b\u00e9\n"}})",
       "{\"name\":\"x\",\"s\":\"a/b\xC3\xA9\\n\"}"},
      {R"({"jsonrpc":"2.0","id":"\"","method":"tools/call","params":{"name":"x"}})", R"({"name":"x"})"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"name\":\"\xC3\xA9\x7F\"}}",
       "{\"name\":\"\xC3\xA9\x7F\"}"},
      {R"({"jsonrpc":"2.0","x":{"params":1},"method":"tools/call","params":{"name":"x","params":[]}})",
       R"({"name":"x","params":[]})"},
      {R"({"jsonrpc":"2.0","x":"params","method":"tools/call","params":{"name":"x","k":"}],"}})",
       R"({"name":"x","k":"}],"})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x","name":"y"}})",
       R"({"name":"x","name":"y"})"},
      {R"(["2.0",1,"tools/call",{"name":"x","n":[ 1 ]},null,null])", R"({"name":"x","n":[1]})"},
  };
  for (const Case& c : cases) {
    const auto call = read_tool_call(c.line, 1000);
    ASSERT_TRUE(call.has_value()) << c.line;
    EXPECT_EQ(call->params, c.params) << c.line;
  }
}

// A byte that ends a string's plain run (an escape, a quote escaped, a
// control byte, non-ASCII) is seen wherever it stands, however many plain
// bytes come before and after it: the one-pass reader passes over plain
// bytes many at a time, and must hand the line to the parser, or turn it
// away, exactly as a byte-by-byte reading would.
TEST(ReadToolCallTest, ABytePastAPlainRunIsSeenWhereverItStands) {
  struct Special {
    std::string sent;     // in the line
    std::string name;     // in the name read; empty when the line is no call
    std::string written;  // in the params text
  };
  const Special specials[] = {
      {R"(\u0041)", "A", "A"},
      {R"(\")", "\"", R"(\")"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"\x7F", "\x7F", "\x7F"},  // printable to JSON: the one-pass reader keeps it
      {"\x01", "", ""},          // a raw control byte: no JSON
  };
  for (const Special& special : specials) {
    for (size_t before = 0; before <= 40; ++before) {
      for (const size_t after : {0, 1, 7, 8, 15, 16, 17}) {
        const std::string a(before, 'a');
        const std::string b(after, 'b');
        const std::string line = R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":")" + a +
                                 special.sent + b + "\"}}";
        const auto call = read_tool_call(line, 1000);
        if (special.name.empty()) {
          EXPECT_FALSE(call.has_value()) << line;
          continue;
        }
        ASSERT_TRUE(call.has_value()) << line;
        EXPECT_EQ(call->name, a + special.name + b) << line;
        EXPECT_EQ(call->params, R"({"name":")" + a + special.written + b + "\"}") << line;
      }
    }
  }
}

// Params longer than the limit are cut at a UTF-8 boundary and marked with
// the number of bytes cut.
TEST(ReadToolCallTest, CutsLongParams) {
  struct Case {
    std::string params;
    std::string kept;
  };
  // With a limit of 16, `{"name":"` leaves room for 7 bytes of the name.
  const Case cases[] = {
      {R"({"name":"abcde"})", R"({"name":"abcde"})"},  // exactly 16
      {R"({"name":"abcdef"})", R"({"name":"abcdef")" "\xE2\x80\xA6[truncated 1 bytes]"},
      {R"({"name":"abcdefg"})", R"({"name":"abcdefg)" "\xE2\x80\xA6[truncated 2 bytes]"},
      {R"({"name":"abcdefgh","arguments":{}})", R"({"name":"abcdefg)" "\xE2\x80\xA6[truncated 18 bytes]"},
      {"{\"name\":\"abcdef\xC3\xA9\"}", "{\"name\":\"abcdef\xE2\x80\xA6[truncated 4 bytes]"},
      {"{\"name\":\"abcde\xE2\x9A\xA1\"}", "{\"name\":\"abcde\xE2\x80\xA6[truncated 5 bytes]"},
      {R"({"name":"ab\n\ncdefgh"})", R"({"name":"ab\n\nc)" "\xE2\x80\xA6[truncated 7 bytes]"},
  };
  // The limit covers the kept text but not the marker. With é the first 15 bytes end after
  // "abcdef" and the character would need bytes 16 and 17, so the cut falls back to 15; of 19
  // bytes, 4 are reported cut. Bytes are counted as written, so each \n takes two: 16 of 23 are
  // kept and 7 cut.
  for (const Case& c : cases) {
    const auto call = read_tool_call(R"({"jsonrpc":"2.0","method":"tools/call","params":)" + c.params + "}", 16);
    ASSERT_TRUE(call.has_value()) << c.params;
    EXPECT_EQ(call->params, c.kept) << c.params;
  }
}

// Order goes by byte value at each level: "B" is 0x42, "z" is 0x7A, and "é" starts with 0xC3, so
// it follows the ASCII keys.
TEST(ReadValueTest, KeysAreWrittenInByteOrder) {
  const auto value = read_value(R"({"b":1,"a":{"z":[],"B":null,"é":0}})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(write_compact(*value), R"({"a":{"B":null,"z":[],"é":0},"b":1})");
}

// The three readers differ on repeats: a value keeps the last one, read_message refuses a repeated
// known key, and the params text of read_tool_call keeps both.
TEST(ReadValueTest, DuplicateKeysKeepTheLastValue) {
  const auto value = read_value(R"({"a":1,"a":[2]})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(write_compact(*value), R"({"a":[2]})");
}

TEST(WriteCompactTest, BuiltObjectsAreOrderedAndCompact) {
  JsonValue response = JsonValue::object();
  response["jsonrpc"] = "2.0";
  response["id"] = 1;
  // The inner pair starts with a string, so nlohmann's library turns the braces into an object
  // with one member, "tools", rather than into an array.
  response["result"] = {{"tools", JsonValue::array({"a", true, nullptr, -2})}};
  EXPECT_EQ(write_compact(response), R"({"id":1,"jsonrpc":"2.0","result":{"tools":["a",true,null,-2]}})");
}

TEST(WriteCompactTest, EscapesStringsMinimally) {
  const std::string text = "q\" b\\ s/ \b\t\n\f\r \x01\x1f\x7f é ⚡ 📊";
  const std::string expected = R"("q\" b\\ s/ \b\t\n\f\r \u0001\u001f)" "\x7f é ⚡ 📊\"";
  EXPECT_EQ(write_compact(JsonValue(text)), expected);
  std::string escaped;
  append_json_escaped(escaped, text);
  // append_json_escaped adds no quotes of its own, so they are put around its output before
  // comparing it with the writer's.
  EXPECT_EQ('"' + escaped + '"', expected);
}

// The escaper used for text outside JSON values must agree with the writer on
// every single byte below 0x80, and on non-ASCII text.
TEST(WriteCompactTest, EscaperMatchesWriter) {
  for (int byte = 0; byte < 0x80; ++byte) {
    // The string is built from a count and a character, so byte 0 gives a string of length one
    // rather than an empty one.
    const std::string text(1, static_cast<char>(byte));
    std::string escaped = "\"";
    append_json_escaped(escaped, text);
    escaped += '"';
    EXPECT_EQ(escaped, write_compact(JsonValue(text))) << "byte " << byte;
  }
  // Sequences of two, three and four bytes are covered, and then U+FFFD itself, the character that
  // stands in for malformed input; when it is really in the text it must pass unchanged.
  const std::string unicode = "\xC2\xB5 \xE2\x95\x90 \xF0\x9F\x94\x8D \xEF\xBF\xBD";
  std::string escaped = "\"";
  append_json_escaped(escaped, unicode);
  EXPECT_EQ(escaped + '"', write_compact(JsonValue(unicode)));
}

// The existing "x=" must stay in front, as append_compact adds to the string it is given. The
// stray 0xFF comes out as EF BF BD, the UTF-8 form of U+FFFD, whereas nlohmann's dump throws on
// such text by default.
TEST(WriteCompactTest, AppendsAndSurvivesBadUtf8) {
  std::string out = "x=";
  append_compact(out, JsonValue::array({1, "two"}));
  EXPECT_EQ(out, R"(x=[1,"two"])");
  // A malformed sequence built in code is replaced, never thrown about.
  EXPECT_EQ(write_compact(JsonValue(std::string("a\xFF"))), "\"a\xEF\xBF\xBD\"");
}

// The hand-written writer against nlohmann's own compact dump, which follows
// the same rules for valid UTF-8: every kind, nesting, floats, escapes.
TEST(WriteCompactTest, AgreesWithNlohmannDump) {
  const std::vector<std::string> lines = {
      "null", "true", "false", "0", "-0", "7", "-9223372036854775808", "18446744073709551615",
      "1.5", "-0.25", "1e300", "2.5E-8", "123456789.125", R"("")",
      R"("q\" b\\ s\/ \b\t\n\f\r \u0001\u001f\u007f é ⚡ 📊 \u00e9\ud83d\udcca")",
      "[]", "{}", R"([[],{},[[1,[2,{"a":[]}]]]])",
      R"({"z":{"y":[1,2.5,"x"],"b":null},"a":true,"é":"\u0000","":0,"B":-1})",
  };
  for (const std::string& line : lines) {
    const auto value = read_value(line);
    ASSERT_TRUE(value.has_value()) << line;
    EXPECT_EQ(write_compact(*value), value->dump()) << line;
  }
}

// The line comes back unchanged because it is already in the writer's form: keys sorted at each
// level, no spaces, the shortest escapes. Any new sample must keep to this as well.
TEST(WriteCompactTest, ReadWriteRoundTrip) {
  const std::string line =
      R"({"id":18446744073709551615,"jsonrpc":"2.0","params":{"a":[-1,0,1.5,"\"\\\n"],"b":{}}})";
  const auto value = read_value(line);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(write_compact(*value), line);
}

// The argument key of a tool that reads "path", as the mock's tools do.
std::string_view path_key(std::string_view tool_name) { return tool_name == "reader" ? "path" : ""; }

// read_request reports success by its return value and fills a request passed to it; this pair
// carries both. After a failure the request still has its default values.
struct ReadRequestResult {
  bool ok = false;
  Request request;
};

// path_key tells the reader which argument to pick out for a tool name. The default limit of 64 is
// small enough for some of the lines below to have their params cut.
ReadRequestResult read_request_of(std::string_view line, size_t params_limit = 64) {
  ReadRequestResult result;
  result.ok = read_request(line, params_limit, path_key, result.request);
  return result;
}

// GoogleTest's fatal assertions need a function returning void, which is why this is not a
// comparison returning bool. A mismatch in `ok` leaves this helper but not the test that called
// it.
void expect_same_request(const ReadRequestResult& a, const ReadRequestResult& b) {
  ASSERT_EQ(a.ok, b.ok);
  EXPECT_EQ(write_compact(a.request.id), write_compact(b.request.id));
  // Text alone cannot tell a signed 7 from an unsigned one, since both are written as 7, so the
  // stored type is compared too.
  EXPECT_EQ(a.request.id.type(), b.request.id.type());
  EXPECT_EQ(a.request.method, b.request.method);
  EXPECT_EQ(a.request.params, b.request.params);
  EXPECT_EQ(a.request.tool_name, b.request.tool_name);
  EXPECT_EQ(a.request.argument, b.request.argument);
  EXPECT_EQ(a.request.has_id, b.request.has_id);
  EXPECT_EQ(a.request.has_method, b.request.has_method);
}

// Compact lines are read straight from their text and every other line
// through the parser; white space around a line must change nothing.
TEST(ReadRequestTest, WhiteSpaceAroundALineChangesNothing) {
  // The ids step over the widths of integers: 18 digits, 19 digits, then 2^64, which turns into a
  // float. Members of an unexpected type, repeated keys and lines that are not objects must still
  // be read. The params with 63 p's are 71 bytes long, so they pass the limit of 64 and both
  // routes must cut them alike.
  const std::string lines[] = {
      R"({"id":1,"method":"tools/call","params":{"name":"reader","arguments":{"path":"/a/b"}}})",
      R"({"id":-7,"method":"m","params":[1,-2,0,true,false,null,"x",{},[]]})",
      R"({"id":"text id","method":"m"})",
      R"({"id":null,"method":"m"})",
      R"({"id":123456789012345678,"method":"m"})",
      R"({"id":1234567890123456789,"method":"m"})",
      R"({"id":18446744073709551616,"method":"m"})",
      R"({"id":-0,"method":"m"})",
      R"({"id":1.5,"method":"m","params":{"x":1e3}})",
      R"({"id":true,"method":"m"})",
      R"({"id":[1,{"a":2}],"method":"m"})",
      R"({"id":1,"method":5})",
      R"({"method":"notifications/x"})",
      R"({"id":1,"id":2,"method":"a","method":"b","params":1,"params":{"name":"reader"}})",
      R"({"id":1,"method":"m","params":{"name":"reader","arguments":{"path":"x","path":"y"}}})",
      R"({"id":1,"method":"m","params":{"arguments":{"path":"x"},"name":"reader"}})",
      R"({"id":1,"method":"m","params":{"name":"other","arguments":{"path":"x"}}})",
      R"({"id":1,"method":"m","params":{"name":"reader","arguments":{"path":7}}})",
      R"({"id":1,"method":"m","params":{"name":"reader","arguments":["path"]}})",
      R"({"id":1,"method":"m","params":{"name":7}})",
      R"({"id":1,"method":"m","params":"text"})",
      R"({"id":"a\"b","method":"m\n","params":{"name":"reader","arguments":{"path":"c:\\d"}}})",
      R"({"id":"\u00e9","method":"tools/call","params":{"name":"reader","arguments":{"path":"\u0001"}}})",
      "{\"id\":\"\xC3\xA9\",\"method\":\"m\",\"params\":{\"name\":\"reader\",\"arguments\":{\"path\":\"\xE2\x82\xAC\"}}}",
      R"({"id":1,"method":"m\u0000"})",
      R"({"id":1,"method":"m","params":{"name":"reader","arguments":{"path":")" + std::string(100, 'p') + "\"}}}",
      R"({"id":1,"method":"m","params":{"k":")" + std::string(63, 'p') + "\"}}",
      R"({"id":1,"method":"m","params":{"a":{"b":{"c":[[[{"d":[]}]]]}}}})",
      R"({"":1,"id":2})",
      "{}",
      "[1,2]",
      "\"text\"",
      "7",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const ReadRequestResult compact = read_request_of(line);
    // Without this check, two failed reads would compare as equal and the case would prove
    // nothing.
    EXPECT_TRUE(compact.ok);
    expect_same_request(compact, read_request_of(" " + line + "\t"));
  }
}

TEST(ReadRequestTest, FillsTheMembersAnAnswerNeeds) {
  const ReadRequestResult read = read_request_of(
      R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"reader","arguments":{"path":"/etc/x","n":[1]}}})");
  ASSERT_TRUE(read.ok);
  EXPECT_TRUE(read.request.id.is_number_unsigned());
  EXPECT_EQ(read.request.id.get<uint64_t>(), 12u);
  EXPECT_EQ(read.request.method, "tools/call");
  EXPECT_EQ(read.request.params, R"({"name":"reader","arguments":{"path":"/etc/x","n":[1]}})");
  // The name is compared as an optional, so a missing name would not pass for an empty one.
  EXPECT_EQ(read.request.tool_name, std::optional<std::string>("reader"));
  EXPECT_EQ(read.request.argument, "/etc/x");
  EXPECT_TRUE(read.request.has_id);
  EXPECT_TRUE(read.request.has_method);

  // With neither method nor params the line is still read; has_method reports the gap, so the
  // caller has to look at it. The negative id must be stored as a signed integer.
  const ReadRequestResult negative = read_request_of(R"({"id":-3})");
  ASSERT_TRUE(negative.ok);
  EXPECT_TRUE(negative.request.id.is_number_integer() && !negative.request.id.is_number_unsigned());
  EXPECT_FALSE(negative.request.has_method);
}

// Lines that are not JSON fail however close they come to the compact form,
// and leave the request as it was.
TEST(ReadRequestTest, RefusesWhatIsNotJson) {
  // Most of these differ from a compact request by a character or so, such as a leading zero, a
  // comma too many or a literal cut short. The NUL case has length 9, its eight visible bytes and
  // the NUL. In the last one the object and 127 arrays make 128 levels.
  const std::string lines[] = {
      R"({"id":01})",       R"({"id":1,})",        R"({"id":1}})",       R"({"id":1}x)",
      R"({"id":-})",        R"({"id":1.})",        R"({"id":tru})",      R"({"id":nul})",
      R"({"id":"a)",        R"({"id":[1,]})",      R"({"id":[1 2]})",    R"({id:1})",
      R"({"id"1})",         R"({"id":1 "a":2})",   "{\"id\":\"\x01\"}", "{\"id\":\"\xFF\"}",
      R"({"id":"\x"})",     R"({"id":+1})",        R"({"id":.5})",       std::string("{\"id\":1}\0", 9),
      R"({"a":)" + nested_arrays(127) + "}",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    // The marker in `method` shows whether a failed read wrote to the request before it found the
    // error.
    Request request;
    request.method = "kept";
    EXPECT_FALSE(read_request(line, 64, path_key, request));
    EXPECT_EQ(request.method, "kept");
  }
  // One array fewer makes 127 levels with the object, which is accepted, so the refusal above is
  // due to depth and not to the form of the line.
  Request request;
  EXPECT_TRUE(read_request(R"({"a":)" + nested_arrays(126) + "}", 64, path_key, request));
}

// Every file of the JSONTestSuite parsing corpus: y_ files must read, n_ files
// must fail, and i_ files may go either way but must not crash.
TEST(JsonTestSuiteTest, ReadsTheCorpus) {
  const std::filesystem::path dir = std::filesystem::path(KMI_TEST_DATA_DIR) / "jsontestsuite" / "test_parsing";
  // The iterator below would throw on a missing directory; this ends the test with the path in the
  // message instead.
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Binary mode keeps the bytes of the file as they are, with no translation of line ends,
    // because a single byte can decide whether a text is valid.
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const bool ok = read_value(text).has_value();
    // A request reads exactly the lines a value does, whatever the value and
    // wherever it stands in the request.
    EXPECT_EQ(read_request_of(text).ok, ok) << name;
    // The expectation is computed from the wrapped text and not taken from `ok`, since wrapping
    // can change the verdict: a text 127 levels deep goes to 128 and fails, while 1,"x":2 is no
    // value alone but makes a valid object here.
    const std::string wrapped = R"({"id":1,"method":"m","params":)" + text + "}";
    const ReadRequestResult request = read_request_of(wrapped);
    EXPECT_EQ(request.ok, read_value(wrapped).has_value()) << name;
    if (request.ok) {
      SCOPED_TRACE(name);
      // The leading space takes the line off the compact route, so a corpus value that was read
      // straight from its text is compared with what the parser makes of it.
      expect_same_request(request, read_request_of(" " + wrapped));
    }
    // A name with neither prefix gets no verdict here, yet its text has already been through both
    // readers and had to give the same answer in each.
    if (name.starts_with("y_")) {
      EXPECT_TRUE(ok) << name;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(ok) << name;
    }
    ++files;
  }
  // An empty or partly copied directory would pass the loop without checking much, so a minimum
  // number of files is required.
  EXPECT_GT(files, 300);
}

// The message's keys are told apart by their exact bytes: a key one byte
// off, or differing in case, is any other key, and each known key given
// twice makes the line no message. Through the one-pass reader and, for the
// lines it declines (white space), the parser.
TEST(ProtocolTest, ToolCallKeysAreMatchedExactly) {
  const std::string params = R"("params":{"name":"x"})";
  struct Case {
    std::string members;  // between the braces
    bool call;
  };
  const std::vector<Case> cases = {
      {R"("jsonrpc":"2.0","id":1,"method":"tools/call",)" + params, true},
      {R"("jsonrpc":"2.0","method":"tools/call",)" + params, true},
      {R"("jsonrpc":"2.0","Method":"tools/call",)" + params, false},
      {R"("jsonrpc":"2.0","methoD":"tools/call",)" + params, false},
      {R"("jsonrpc":"2.0","method ":"tools/call",)" + params, false},
      {R"("jsonrpc":"2.0","metho":"tools/call",)" + params, false},
      {R"("jsonrpc":"2.0","method":"tools/call","Params":{"name":"x"})", false},
      {R"("jsonrpc":"2.0","method":"tools/call","param":{"name":"x"})", false},
      {R"("jsonrpX":"2.0","method":"tools/call",)" + params, false},
      {R"("jsonrp":"2.0","method":"tools/call",)" + params, false},
      {R"("jsonrpc":"2.0","jsonrpc":"2.0","method":"tools/call",)" + params, false},
      {R"("jsonrpc":"2.0","id":1,"id":2,"method":"tools/call",)" + params, false},
      {R"("jsonrpc":"2.0","id":1,"ID":2,"method":"tools/call",)" + params, true},
      {R"("jsonrpc":"2.0","iD":1,"method":"tools/call",)" + params, true},
      {R"("jsonrpc":"2.0","method":"tools/call","method":"tools/call",)" + params, false},
      {R"("jsonrpc":"2.0","method":"tools/call",)" + params + "," + params, false},
      {R"("jsonrpc":"2.0","method":"tools/call","result":1,"result":2,)" + params, false},
      {R"("jsonrpc":"2.0","method":"tools/call","resulT":1,"resulT":2,)" + params, true},
      {R"("jsonrpc":"2.0","method":"tools/call","error":1,"error":2,)" + params, false},
      {R"("jsonrpc":"2.0","method":"tools/call","errors":1,"errors":2,)" + params, true},
      {R"("":1,"jsonrpc":"2.0","method":"tools/call",)" + params, true},
  };
  for (const Case& c : cases) {
    for (const std::string& line : {"{" + c.members + "}", "{ " + c.members + " }"}) {
      EXPECT_EQ(read_tool_call(line, 1024).has_value(), c.call) << line;
    }
  }
}

}  // namespace
}  // namespace kmi
