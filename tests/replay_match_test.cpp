// The matching rules of `replay`: keys, first in first out, strict order,
// `_meta`, redaction, --ignore, and the report of a near miss.

#include "replay/replay_match.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kmi {
namespace {

// Checks how `replay` pairs a live request with a recorded one. Request texts become a RequestKey
// under some MatchRules; a ReplayTable is filled with keys through add and gives each answer out
// once through take, while nearest and describe_miss explain a request that found none. Further
// tests cover the value comparison and pointer handling beneath this, and the QuickKeyReader that
// must agree with request_key. The helper here dereferences the parse result unchecked, so its
// text must be valid JSON.
JsonValue message(const std::string& text) { return *read_value(text); }

// Keys are only comparable when made under the same rules, so a test that sets rules passes them
// for the recorded and the live side alike.
RequestKey key_of(const std::string& text, const MatchRules& rules = {}) {
  return request_key(message(text), rules);
}

// Two requests and whether they share a key, with the rules they are keyed by.
struct KeyCase {
  const char* name;
  const char* recorded;
  const char* live;
  // JSON Pointers left out of both keys, counted from the root of the message.
  std::vector<std::string> ignore;
  // The expected outcome; false demands that the keys differ, which guards against rules that
  // merge too much.
  bool same;
};

TEST(ReplayMatchTest, KeysFollowTheTable) {
  // Numbers compare by value, so 25e-1 meets 2.5. Redaction is applied to the live side as well,
  // which lets a real token match the placeholder in the trace. The tool name still separates two
  // calls when /params/name is ignored.
  const KeyCase cases[] = {
      {"ids never count",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":"x-9","method":"tools/list"})", {}, true},
      {"members in any order, numbers one way",
       R"({"id":1,"method":"tools/call","params":{"name":"add","arguments":{"a":1,"b":2.5}}})",
       R"({"method":"tools/call","params":{"arguments":{"b":25e-1,"a":1},"name":"add"},"id":2})", {},
       true},
      {"_meta differing (a progress token)",
       R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":{"m":"hi"},"_meta":{"progressToken":1}}})",
       R"({"id":5,"method":"tools/call","params":{"name":"echo","arguments":{"m":"hi"},"_meta":{"progressToken":"tok-77"}}})",
       {}, true},
      {"a live token meets its redaction",
       R"({"id":1,"method":"tools/call","params":{"name":"login","arguments":{"header":"Bearer [REDACTED:bearer]","api_key":"[REDACTED:key]"}}})",
       R"({"id":1,"method":"tools/call","params":{"name":"login","arguments":{"header":"Bearer abcdefghijklmnopqrstuvwxyz0123456789","api_key":"hunter2"}}})",
       {}, true},
      {"another tool",
       R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":{}}})",
       R"({"id":1,"method":"tools/call","params":{"name":"echo2","arguments":{}}})", {}, false},
      {"another argument",
       R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":{"m":"a"}}})",
       R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":{"m":"b"}}})", {}, false},
      {"an ignored pointer",
       R"({"id":1,"method":"tools/call","params":{"name":"now","arguments":{"at":"2026-01-01","tz":"UTC"}}})",
       R"({"id":1,"method":"tools/call","params":{"name":"now","arguments":{"at":"2027-05-05","tz":"UTC"}}})",
       {"/params/arguments/at"}, true},
      {"an ignored pointer leaves the rest",
       R"({"id":1,"method":"tools/call","params":{"name":"now","arguments":{"at":"2026-01-01","tz":"UTC"}}})",
       R"({"id":1,"method":"tools/call","params":{"name":"now","arguments":{"at":"2027-05-05","tz":"CET"}}})",
       {"/params/arguments/at"}, false},
      {"an ignored name does not merge tools",
       R"({"id":1,"method":"tools/call","params":{"name":"a","arguments":{}}})",
       R"({"id":1,"method":"tools/call","params":{"name":"b","arguments":{}}})", {"/params/name"},
       false},
      {"another method",
       R"({"id":1,"method":"prompts/list"})", R"({"id":1,"method":"resources/list"})", {}, false},
  };
  for (const KeyCase& c : cases) {
    MatchRules rules;
    rules.ignore = c.ignore;
    // Compares the equality itself with the expected flag, so one line serves both the matching
    // and the differing rows.
    EXPECT_EQ(key_of(c.recorded, rules).key == key_of(c.live, rules).key, c.same) << c.name;
  }
}

TEST(ReplayMatchTest, SameKeyTwiceIsAnsweredFirstInFirstOut) {
  ReplayTable table({});
  const RequestKey list = key_of(R"({"id":1,"method":"tools/list"})");
  const RequestKey echo = key_of(R"({"id":2,"method":"tools/call","params":{"name":"echo"}})");
  // The second argument is the sequence number that reports show as #2, the third is the answer
  // that take returns. The two lists share a key but carry answers 10 and 11.
  table.add(list, 2, 10);
  table.add(echo, 3, 20);
  table.add(list, 4, 11);
  // recorded counts requests, distinct counts keys: three requests, two of them alike, give 3 and
  // 2.
  EXPECT_EQ(table.recorded(), 3u);
  EXPECT_EQ(table.distinct(), 2u);
  // Out of order: the echo first, then the two lists in recorded order.
  EXPECT_EQ(table.take(echo.key), 20u);
  EXPECT_EQ(table.take(list.key), 10u);
  EXPECT_EQ(table.take(list.key), 11u);
  // A key whose answers are used up gives nothing; the last answer is not repeated.
  EXPECT_EQ(table.take(list.key), std::nullopt);
  EXPECT_EQ(table.unused(), 0u);
}

TEST(ReplayMatchTest, LikeAnswersAreKeptOnceWithACount) {
  ReplayTable table({});
  const RequestKey ping = key_of(R"({"id":1,"method":"ping"})");
  // The run of 7s is followed by a single 8 under the same key, so merging like answers must lose
  // neither their number nor their order.
  for (int i = 0; i < 1000; ++i) table.add(ping, i + 2, 7);
  table.add(ping, 2000, 8);
  EXPECT_EQ(table.unused(), 1001u);
  // ASSERT stops at the first wrong answer instead of printing up to a thousand failures.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(table.take(ping.key), 7u);
  EXPECT_EQ(table.take(ping.key), 8u);
  EXPECT_EQ(table.take(ping.key), std::nullopt);
}

TEST(ReplayMatchTest, StrictOrderAnswersOnlyTheNextRecordedRequest) {
  MatchRules rules;
  rules.strict_order = true;
  ReplayTable table(rules);
  const RequestKey list = key_of(R"({"id":1,"method":"tools/list"})", rules);
  const RequestKey echo = key_of(R"({"id":2,"method":"tools/call","params":{"name":"echo"}})", rules);
  table.add(list, 2, 10);
  table.add(echo, 3, 20);
  // The refused take must not use anything up: the list is still next and gives 10, after which
  // the echo gives 20.
  EXPECT_EQ(table.take(echo.key), std::nullopt);  // out of order
  EXPECT_EQ(table.take(list.key), 10u);
  EXPECT_EQ(table.take(echo.key), 20u);
  // Both answers are spent by now, yet nearest still finds the echo, so taken requests have to
  // stay available for the report. The last argument of describe_miss selects the strict-order
  // wording.
  const std::optional<NearMiss> again = table.nearest(echo);
  ASSERT_TRUE(again);
  EXPECT_EQ(describe_miss(echo, again, true),
            "no recorded answer for tools/call echo; it was recorded (#3 tools/call echo) but is "
            "not next in the recorded order");
}

TEST(ReplayMatchTest, ANearMissNamesTheNearestRequestAndTheFirstPointer) {
  ReplayTable table({});
  // Against the live request below, #4 differs in q, limit and page, while #6 differs in page
  // alone and so is the nearest. The answers 0, 1 and 2 are kept apart from the sequence numbers
  // to show that the report cites the latter.
  table.add(key_of(R"({"id":1,"method":"tools/call","params":{"name":"search","arguments":{"q":"cats","limit":5,"page":1}}})"), 4, 0);
  table.add(key_of(R"({"id":2,"method":"tools/call","params":{"name":"search","arguments":{"q":"dogs","limit":10,"page":2}}})"), 6, 1);
  table.add(key_of(R"({"id":3,"method":"tools/list"})"), 8, 2);
  const RequestKey live =
      key_of(R"({"id":9,"method":"tools/call","params":{"name":"search","arguments":{"q":"dogs","limit":10,"page":3}}})");
  const std::optional<NearMiss> near = table.nearest(live);
  ASSERT_TRUE(near);
  EXPECT_EQ(near->seq, 6u);
  EXPECT_EQ(near->differences, 1u);
  EXPECT_EQ(near->first_pointer, "/params/arguments/page");
  EXPECT_EQ(describe_miss(live, near, false),
            "no recorded answer for tools/call search; nearest recorded request: #6 tools/call "
            "search, first difference at /params/arguments/page (1 difference)");

  // Nearness is only sought among requests of the same method; with no prompts/get recorded there
  // is no near miss to describe.
  const RequestKey other = key_of(R"({"id":9,"method":"prompts/get","params":{"name":"x"}})");
  EXPECT_EQ(table.nearest(other), std::nullopt);
  EXPECT_EQ(describe_miss(other, std::nullopt, false),
            "no recorded answer for prompts/get; the trace has no prompts/get request");
}

TEST(ReplayMatchTest, DifferencesArePointersWithBothValues) {
  const JsonValue recorded = message(
      R"({"result":{"content":[{"type":"text","text":"Echo: hi"}],"a/b":1,"gone":true},"_meta":{"t":1}})");
  const JsonValue live = message(
      R"({"result":{"content":[{"type":"text","text":"ECHO: hi"},{"type":"text","text":"more"}],"a/b":1.0,"new":null}})");
  // Normalising drops _meta, which only the recorded side has, and 1 equals 1.0, so neither
  // counts. The limit of 10 lies above the four differences, so the size is the true count.
  const std::vector<ValueDifference> diff =
      diff_values(normalise_message(recorded, {}), normalise_message(live, {}), 10);
  ASSERT_EQ(diff.size(), 4u);
  EXPECT_EQ(diff[0].pointer, "/result/content/0/text");
  // Values are reported as JSON text, hence the quotes inside the string.
  EXPECT_EQ(diff[0].recorded, "\"Echo: hi\"");
  EXPECT_EQ(diff[0].live, "\"ECHO: hi\"");
  EXPECT_EQ(diff[1].pointer, "/result/content/1");
  // An empty optional marks the side that lacks the value. This differs from a JSON null:
  // /result/new is null on the live side and absent from the recorded one, and still counts as a
  // difference.
  EXPECT_EQ(diff[1].recorded, std::nullopt);
  EXPECT_EQ(diff[2].pointer, "/result/gone");
  EXPECT_EQ(diff[2].live, std::nullopt);
  EXPECT_EQ(diff[3].pointer, "/result/new");
  EXPECT_EQ(diff_values(recorded, live, 2).size(), 2u);  // the limit holds
}

TEST(ReplayMatchTest, PointersAreCheckedAndEscaped) {
  // The empty pointer is valid and means the whole document. Otherwise a pointer starts with a
  // slash, and a tilde must be followed by 0 or 1.
  for (const char* good : {"", "/a", "/a~0b/c~1d", "/0"}) EXPECT_TRUE(is_json_pointer(good)) << good;
  for (const char* bad : {"a", "/a~", "/a~2"}) EXPECT_FALSE(is_json_pointer(bad)) << bad;
  std::string pointer;
  // The token gets its own leading slash, then / becomes ~1 and ~ becomes ~0. Escaping the slash
  // first and the tilde afterwards would spoil the result, giving /a~01b~0c.
  append_pointer_token(pointer, "a/b~c");
  EXPECT_EQ(pointer, "/a~1b~0c");
  // An ignored pointer that leads nowhere, or into an array, is harmless.
  MatchRules rules;
  // Index 1 removes the 2 from [1,2,3] and leaves [1,3]. Index 9 lies past the end and x does not
  // exist, so both change nothing.
  rules.ignore = {"/params/x/y", "/params/list/1", "/params/list/9"};
  EXPECT_EQ(key_of(R"({"id":1,"method":"m","params":{"list":[1,2,3]}})", rules).params,
            message(R"({"list":[1,3]})"));
}

}  // namespace
}  // namespace kmi

namespace kmi {
namespace {

// The quick reader may decline a line, but a key it does give must be the one request_key makes.
// The accepted rows vary member order, spacing, number form and escaped quotes; the declined ones
// include _meta, an object as id, an extra member and a message without an id.
TEST(ReplayMatchTest, TheOnePassKeyIsTheKeyOrDeclines) {
  const struct {
    const char* line;
    bool taken;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{"b":2.50,"a":"x"}}})", true},
      {R"({ "params" : {"name":"echo","arguments":{"token":"sk-abcdefghijklmnopqrstuvwxyz"}}, "method":"tools/call","id":"q","jsonrpc":"2.0"})", true},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})", true},
      {R"({"jsonrpc":"2.0","id":8,"method":"ping","params":[1,"a\"]",{"c":[]}]})", true},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo","_meta":{"progressToken":1}}})", false},
      {R"({"jsonrpc":"2.0","id":{"params":1},"method":"m","params":{}})", false},
      {R"({"jsonrpc":"2.0","id":9,"method":"m","params":{},"zzz":1})", false},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", false},
      {R"({"jsonrpc":"2.0","id":9,"result":{}})", false},
      {"not json", false},
  };
  // One reader serves all rows, so anything left over from an earlier line, even a declined one,
  // would show up in the next key.
  QuickKeyReader reader;
  for (const auto& c : cases) {
    std::string key;
    std::string id_text;
    EXPECT_EQ(reader.read(c.line, {}, key, id_text), c.taken) << c.line;
    // After a decline the two output strings are not looked at; a caller must go by the return
    // value.
    if (!c.taken) continue;
    const JsonValue value = *read_value(c.line);
    EXPECT_EQ(key, request_key(value, {}).key) << c.line;
    // The id comes back as JSON text, so a string id keeps its quotes and "q" stays distinct from
    // a bare q.
    EXPECT_EQ(id_text, write_compact(value["id"])) << c.line;
  }
  MatchRules ignoring;
  ignoring.ignore = {"/params/x"};
  std::string key;
  std::string id_text;
  // The same line was accepted above without rules. One ignored pointer makes the reader decline,
  // even though /params/x is not in the line.
  EXPECT_FALSE(reader.read(cases[0].line, ignoring, key, id_text));
}

}  // namespace
}  // namespace kmi

namespace kmi {
namespace {

// Each way the one-pass reader keys a request gives exactly the key the full
// way gives, or declines: requests as the record writes them (members
// sorted, secrets already redacted), as clients send them, and the forms
// that must fall back to a slower way.
TEST(ReplayMatchTest, EveryOnePassWayGivesTheFullKey) {
  const struct {
    const char* name;
    const char* line;
    bool taken;
  } cases[] = {
      {"as recorded",
       R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"path":"/home/a.cpp"},"name":"read_file"}})", true},
      {"as recorded, without params",
       R"({"id":"x","jsonrpc":"2.0","method":"tools/list"})", true},
      {"as recorded, a redacted token",
       R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"header":"Bearer [REDACTED:bearer]"},"name":"login"}})", true},
      {"as recorded, a secret's member redacted",
       R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"api_key":"[REDACTED:key]"},"name":"login"}})", true},
      {"as recorded, with --no-redact: a live token",
       R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"header":"Bearer abcdefghijklmnopqrstuvwxyz0123456789"},"name":"login"}})", true},
      {"as recorded, a secret's member kept",
       R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"api_key":"hunter2"},"name":"login"}})", true},
      {"as recorded, escapes the writer writes",
       R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"text":"a\nb \"q\" \\ \u001f"},"name":"echo"}})", true},
      {"as recorded, non-ASCII",
       R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"text":"héllo ✓"},"name":"echo"}})", true},
      {"as recorded, a _meta in params",
       R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"_meta":{"progressToken":3},"arguments":{},"name":"echo"}})", false},
      {"as recorded, a null id",
       R"({"id":null,"jsonrpc":"2.0","method":"tools/list"})", false},
      {"as recorded, a secret in the method",
       R"({"id":1,"jsonrpc":"2.0","method":"sk-abcdefghijklmnopqrstuvwxyz012345"})", false},
      {"as a client sends it: members out of order",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"/a","line":3}}})", true},
      {"out of order, a live token",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"login","arguments":{"token":"ghp_abcdefghijklmnopqrstuvwxyz0123456789"}}})", true},
      {"out of order, a secret's member",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"login","arguments":{"password":"x","user":"y"}}})", true},
      {"out of order, a _meta",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","_meta":{"progressToken":"t"}}})", false},
      {"out of order, a key twice",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{"a":1,"a":2}}})", true},
      {"out of order, an escape",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{"t":"a\tb"}}})", true},
      {"out of order, an escape the writer spells otherwise",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{"t":"\u00e9\/"}}})", true},
      {"out of order, non-ASCII",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{"t":"日本"}}})", true},
      {"a fraction",
       R"({"id":1,"jsonrpc":"2.0","method":"m","params":{"x":1.50}})", true},
      {"white space",
       R"({"id": 1, "jsonrpc": "2.0", "method": "m", "params": {"b": 1, "a": 2}})", true},
      {"null params",
       R"({"id":1,"jsonrpc":"2.0","method":"m","params":null})", true},
      {"an answer", R"({"id":1,"jsonrpc":"2.0","result":{}})", false},
  };
  QuickKeyReader reader;
  for (const auto& c : cases) {
    std::string key;
    std::string id_text;
    ASSERT_EQ(reader.read(c.line, {}, key, id_text), c.taken) << c.name;
    if (!c.taken) continue;
    const JsonValue value = *read_value(c.line);
    EXPECT_EQ(key, request_key(value, {}).key) << c.name;
    EXPECT_EQ(id_text, write_compact(value["id"])) << c.name;
  }
  // A recorded request and the live one it stands for meet.
  std::string recorded;
  std::string live;
  std::string id_text;
  ASSERT_TRUE(reader.read(cases[2].line, {}, recorded, id_text));
  ASSERT_TRUE(reader.read(cases[4].line, {}, live, id_text));
  EXPECT_EQ(recorded, live);
}

}  // namespace
}  // namespace kmi

namespace kmi {
namespace {

// The serving path's shortcut: a request keyed without a look for secrets
// is answered only by a recorded key that needs no redaction, and then by
// the very answer the careful way gives; every other request falls to the
// careful way (read, then take), which answers it as before.
TEST(ReplayMatchTest, ThePlainShortcutAnswersOnlyAsTheCarefulWayDoes) {
  const struct {
    const char* name;
    const char* recorded;  // as the record writes it
    const char* live;      // as a client sends it
    bool shortcut;         // answered by read_plain and take_plain
  } cases[] = {
      {"plain, members out of order",
       R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"path":"/a.cpp"},"name":"read_file"}})",
       R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"/a.cpp"}}})",
       true},
      {"plain, as recorded",
       R"({"id":1,"jsonrpc":"2.0","method":"tools/list"})", R"({"id":"q","jsonrpc":"2.0","method":"tools/list"})",
       true},
      {"a live token meets its redaction",
       R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"header":"Bearer [REDACTED:bearer]"},"name":"login"}})",
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"login","arguments":{"header":"Bearer abcdefghijklmnopqrstuvwxyz0123456789"}}})",
       false},
      {"recorded with --no-redact, the same token live",
       R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"token":"ghp_abcdefghijklmnopqrstuvwxyz0123456789"},"name":"login"}})",
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"login","arguments":{"token":"ghp_abcdefghijklmnopqrstuvwxyz0123456789"}}})",
       false},
      {"a redacted member sent back as recorded",
       R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"api_key":"[REDACTED:key]"},"name":"login"}})",
       R"({"id":5,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"api_key":"[REDACTED:key]"},"name":"login"}})",
       false},
      {"an escape in the live method",
       R"({"id":1,"jsonrpc":"2.0","method":"tools/list"})", R"({"id":2,"jsonrpc":"2.0","method":"tools\/list"})",
       false},
      {"an escaped _meta in live params",
       R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"echo"}})",
       R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"\u005fmeta":{"progressToken":1},"arguments":{},"name":"echo"}})",
       false},
  };
  for (const auto& c : cases) {
    ReplayTable table({});
    QuickKeyReader reader;
    std::string key;
    std::string id_text;
    // The recorded request is keyed as the answer book keys it.
    ASSERT_TRUE(reader.read(c.recorded, {}, key, id_text)) << c.name;
    RequestKey recorded;
    recorded.key = key;
    recorded.plain = reader.last_plain();
    table.add(recorded, 2, 7);
    std::optional<uint32_t> answer;
    if (reader.read_plain(c.live, {}, key, id_text)) answer = table.take_plain(key);
    EXPECT_EQ(answer.has_value(), c.shortcut) << c.name;
    if (answer) {
      EXPECT_EQ(key, request_key(*read_value(c.live), {}).key) << c.name;
      continue;
    }
    // The careful way answers each of them.
    EXPECT_EQ(table.take(request_key(*read_value(c.live), {}).key), 7u) << c.name;
  }
}

}  // namespace
}  // namespace kmi
