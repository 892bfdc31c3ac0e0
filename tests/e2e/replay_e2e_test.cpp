// `replay serve`, `verify` and `load` end to end: the built program on real
// pipes, with traces written here and traces that `inspect --record` wrote
// of `mock`, and the bad inputs a user brings.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fstream>
#include <string>
#include <vector>

#include "json/protocol.hpp"
#include "support/files.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace kmi {
namespace {

using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;
using testing::program_path;
using testing::run_program;
using testing::split_lines;
using ::testing::HasSubstr;

using testing::write_file;

// The text goes to the child's stdin as it stands, so each message in it must bring its own
// newline.
RunOptions input(const std::string& lines) {
  RunOptions options;
  options.stdin_bytes = lines;
  return options;
}

// A session of one server: initialize, a tool called twice with different
// answers, tools/list, a progress notification of the second call and a log
// notification after the list.
const std::string kStart =
    R"({"seq":1,"ts":"2026-12-16T10:00:00.000000000+00:00","run":"0a1b2c3d","kind":"start","argv":["srv"],"version":"1.0.0"})" "\n";
// Kept apart from kStart so that a case can leave the start record out or put a garbled line
// between the two. The sequence numbers go on from kStart's 1, and req_seq ties an answer to its
// request: record 6 answers 5, and 9 answers 7. Both echo calls have the same name and arguments
// and differ in id and progress token, so the texts "hi, 1" and "hi, 2" show which recorded answer
// was given.
const std::string kSession =
    R"({"seq":2,"ts":"2026-12-16T10:00:00.100000000+00:00","run":"0a1b2c3d","dir":"to_server","kind":"request","id":1,"method":"initialize","message":{"id":1,"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":"2025-06-18"}}})" "\n"
    R"({"seq":3,"ts":"2026-12-16T10:00:00.200000000+00:00","run":"0a1b2c3d","dir":"to_agent","kind":"response","id":1,"method":"initialize","req_seq":2,"message":{"id":1,"jsonrpc":"2.0","result":{"serverInfo":{"name":"srv"}}}})" "\n"
    R"({"seq":4,"ts":"2026-12-16T10:00:00.300000000+00:00","run":"0a1b2c3d","dir":"to_server","kind":"notification","method":"notifications/initialized","message":{"jsonrpc":"2.0","method":"notifications/initialized"}})" "\n"
    R"({"seq":5,"ts":"2026-12-16T10:00:00.400000000+00:00","run":"0a1b2c3d","dir":"to_server","kind":"request","id":2,"method":"tools/call","tool":"echo","message":{"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}}})" "\n"
    R"({"seq":6,"ts":"2026-12-16T10:00:00.500000000+00:00","run":"0a1b2c3d","dir":"to_agent","kind":"response","id":2,"method":"tools/call","tool":"echo","req_seq":5,"message":{"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"hi, 1","type":"text"}]}}})" "\n"
    R"({"seq":7,"ts":"2026-12-16T10:00:00.600000000+00:00","run":"0a1b2c3d","dir":"to_server","kind":"request","id":3,"method":"tools/call","tool":"echo","message":{"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"_meta":{"progressToken":"[REDACTED:key]"},"name":"echo","arguments":{"text":"hi"}}}})" "\n"
    R"({"seq":8,"ts":"2026-12-16T10:00:00.650000000+00:00","run":"0a1b2c3d","dir":"to_agent","kind":"notification","method":"notifications/progress","message":{"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1,"progressToken":"[REDACTED:key]"}}})" "\n"
    R"({"seq":9,"ts":"2026-12-16T10:00:00.700000000+00:00","run":"0a1b2c3d","dir":"to_agent","kind":"response","id":3,"method":"tools/call","tool":"echo","req_seq":7,"message":{"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"hi, 2","type":"text"}]}}})" "\n"
    R"({"seq":10,"ts":"2026-12-16T10:00:00.800000000+00:00","run":"0a1b2c3d","dir":"to_server","kind":"request","id":4,"method":"tools/list","message":{"id":4,"jsonrpc":"2.0","method":"tools/list"}})" "\n"
    R"({"seq":11,"ts":"2026-12-16T10:00:00.900000000+00:00","run":"0a1b2c3d","dir":"to_agent","kind":"response","id":4,"method":"tools/list","req_seq":10,"message":{"id":4,"jsonrpc":"2.0","result":{"tools":[{"name":"echo"}]}}})" "\n"
    R"({"seq":12,"ts":"2026-12-16T10:00:00.950000000+00:00","run":"0a1b2c3d","dir":"to_agent","kind":"notification","method":"notifications/message","message":{"jsonrpc":"2.0","method":"notifications/message","params":{"data":"listed","level":"info"}}})" "\n";

// The client's side of a session against that trace, out of order, with
// new ids and a live progress token.
const std::string kClient =
    R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
    R"({"jsonrpc":"2.0","id":10,"method":"tools/list"})" "\n"
    R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})" "\n"
    R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"},"_meta":{"progressToken":"p-1"}}})" "\n";

// The client asks for the list before the echo calls, while the trace has it after them, so
// answers have to be found by what is asked and not by position. Equal calls take the recorded
// answers in turn: live id 11 gets the answer recorded for id 2, and live id 12 the one recorded
// for id 3.
TEST(ReplayServeE2eTest, AnswersByKeyWithTheLiveIdsAndTheServersNotifications) {
  TempDir dir;
  const std::string trace = dir.file("trace.jsonl");
  write_file(trace, kStart + kSession);
  const RunResult r = run_program({"replay", "serve", trace}, input(kClient));
  EXPECT_EQ(r.status, 0) << r.err;
  // Comparing the whole vector fixes the order and the number of lines, so an answer to
  // notifications/initialized would fail here. The log notification follows the list's answer
  // because it was recorded right after it, as record 12 after 11. The texts are compared byte for
  // byte, which includes the order of the keys.
  EXPECT_EQ(split_lines(r.out),
            (std::vector<std::string>{
                R"({"id":"a","jsonrpc":"2.0","result":{"serverInfo":{"name":"srv"}}})",
                R"({"id":10,"jsonrpc":"2.0","result":{"tools":[{"name":"echo"}]}})",
                R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"listed","level":"info"}})",
                R"({"id":11,"jsonrpc":"2.0","result":{"content":[{"text":"hi, 1","type":"text"}]}})",
                // The second call's progress, with this client's token, before its answer.
                R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1,"progressToken":"p-1"}})",
                R"({"id":12,"jsonrpc":"2.0","result":{"content":[{"text":"hi, 2","type":"text"}]}})",
            })) << r.out;
  // The client sends five lines, but the notification is not a request, which leaves four:
  // initialize, tools/list and two echo calls. They use up the four recorded requests, so nothing
  // is missed or unused.
  EXPECT_EQ(r.err, "  [*] Replayed " + trace + ": 4 requests answered, 0 missed, 0 recorded requests unused\n");
}

// A request without a recorded answer still gets a JSON-RPC reply under its own id, so the client
// is not left waiting. The miss shows again in the counts on stderr and in the exit status.
TEST(ReplayServeE2eTest, AMissIsAnErrorNamingTheNearestRequestAndEndsWithStatusOne) {
  TempDir dir;
  const std::string trace = dir.file("trace.jsonl");
  write_file(trace, kStart + kSession);
  const RunResult r = run_program(
      {"replay", "serve", trace},
      input(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hello"}}})" "\n"));
  EXPECT_EQ(r.status, 1);
  // at() throws when there is no output line, which fails the test with an exception instead of
  // reading past the end of the vector.
  const std::optional<JsonValue> answer = read_value(split_lines(r.out).at(0));
  // This has to stop the test, since the lines below dereference the optional.
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["id"], 5);
  EXPECT_EQ((*answer)["error"]["code"], -32001);
  // The number in "#5" is the record's sequence number in the trace, not its JSON-RPC id, which is
  // 2. The first echo call differs in the text alone ("hello" against "hi"), whereas record 7 also
  // carries a progress token, so record 5 is the nearer one.
  EXPECT_EQ((*answer)["error"]["message"],
            "replay: no recorded answer for tools/call echo; nearest recorded request: #5 "
            "tools/call echo, first difference at /params/arguments/text (1 difference)");
  EXPECT_EQ((*answer)["error"]["data"]["pointer"], "/params/arguments/text");
  // The near match is named but not used up: all four recorded requests still count as unused.
  EXPECT_THAT(r.err, HasSubstr("0 requests answered, 1 missed, 4 recorded requests unused"));

  // Ignored, the differing argument matches; strict order refuses what
  // comes out of turn.
  const RunResult ignored = run_program(
      {"replay", "serve", "--ignore", "/params/arguments/text", trace},
      input(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hello"}}})" "\n"));
  EXPECT_EQ(ignored.status, 0) << ignored.err;
  // With the text ignored both recorded echo calls fit, and the first in recorded order gives the
  // answer.
  EXPECT_THAT(ignored.out, HasSubstr("hi, 1"));
  const RunResult strict = run_program({"replay", "serve", "--order", "strict", trace},
                                       input(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n"));
  // The trace does hold a tools/list, but its first request is initialize, so in strict order the
  // list is refused and counts as a failure.
  EXPECT_EQ(strict.status, 1);
  EXPECT_THAT(strict.out, HasSubstr("is not next in the recorded order"));
}

// Bad traces: each gives a clear Error: line, or a counted skip that the
// end line reports while the rest is served.
struct BadTraceCase {
  const char* name;
  std::string trace;  // written to the file, unless empty (no file at all)
  // Placed between the subcommand and the trace path on the command line.
  std::vector<std::string> extra_args;
  int status;
  // Looked for anywhere in stderr, for the cases that succeed as well as those that fail.
  std::string err_part;
  std::string out_part;  // in the answers, when served
};

TEST(ReplayServeE2eTest, BadTracesGiveAClearErrorOrACountedSkip) {
  const std::string list = R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})" "\n";
  const std::string listed = R"({"id":9,"jsonrpc":"2.0","result":{"tools":[{"name":"echo"}]}})";
  const std::string old_start =
      R"({"seq":1,"ts":"2026-12-16T10:00:00+00:00","kind":"start","argv":["srv"],"version":"1.0.0"})" "\n";
  const std::string old_pair =
      R"({"seq":2,"ts":"2026-12-16T10:00:01+00:00","dir":"to_server","kind":"request","id":1,"method":"tools/list","message":{"id":1,"jsonrpc":"2.0","method":"tools/list"}})" "\n"
      R"({"seq":3,"ts":"2026-12-16T10:00:02+00:00","dir":"to_agent","kind":"response","id":1,"method":"tools/list","req_seq":2,"message":{"id":1,"jsonrpc":"2.0","result":{"tools":[{"name":"old"}]}}})" "\n";
  const std::string other_run =
      R"({"seq":1,"ts":"2026-12-16T11:00:00.0+00:00","run":"ffff0000","kind":"start","argv":["srv2"],"version":"1.0.0"})" "\n"
           R"({"seq":2,"ts":"2026-12-16T11:00:01.0+00:00","run":"ffff0000","dir":"to_server","kind":"request","id":1,"method":"tools/list","message":{"id":1,"jsonrpc":"2.0","method":"tools/list"}})" "\n"
      R"({"seq":3,"ts":"2026-12-16T11:00:02.0+00:00","run":"ffff0000","dir":"to_agent","kind":"response","id":1,"method":"tools/list","req_seq":2,"message":{"id":1,"jsonrpc":"2.0","result":{"tools":[{"name":"second"}]}}})" "\n";
  const std::string http =
      R"({"seq":1,"ts":"2026-12-16T10:00:00.0+00:00","run":"abcd0123","kind":"start","transport":"http","upstream":"http://127.0.0.1:9/mcp","version":"1.0.0"})" "\n"
      R"({"seq":2,"ts":"2026-12-16T10:00:00.1+00:00","run":"abcd0123","kind":"exchange","http":{"method":"GET","path":"/.well-known/oauth","status":404}})" "\n"
      R"({"seq":3,"ts":"2026-12-16T10:00:01.0+00:00","run":"abcd0123","dir":"to_server","kind":"request","id":1,"method":"tools/list","http":{"exchange":1,"method":"POST"},"message":{"id":1,"jsonrpc":"2.0","method":"tools/list"}})" "\n"
      R"({"seq":4,"ts":"2026-12-16T10:00:02.0+00:00","run":"abcd0123","dir":"to_agent","kind":"response","id":1,"method":"tools/list","req_seq":3,"http":{"exchange":1,"status":200,"sse":true},"message":{"id":1,"jsonrpc":"2.0","result":{"tools":[{"name":"echo"}]}}})" "\n";
  const std::vector<BadTraceCase> cases = {
      {"missing file", "", {}, 1, "Error: ", ""},
      {"empty file", "\n", {}, 1, "no start record", ""},
      {"no start record", kSession, {}, 1, "no start record", ""},
      {"not JSON at all", "hello\nworld\n", {}, 1, "no start record", ""},
      {"a last line cut short while written", kStart + kSession + R"({"seq":13,"ts":"2026-12-16T10:00)",
       {}, 0, "(skipped: 1 malformed line)", listed},
      {"a garbled line in the middle", kStart + "{\"seq\":\n" + kSession, {}, 0,
       "(skipped: 1 malformed line)", listed},
      {"an answer without its request",
       kStart + kSession +
           R"({"seq":13,"ts":"2026-12-16T10:00:01.000000000+00:00","run":"0a1b2c3d","dir":"to_agent","kind":"response","id":77,"unmatched":true,"message":{"id":77,"jsonrpc":"2.0","result":{}}})" "\n",
       {}, 0, "(skipped: 1 answer without its request)", listed},
      {"records lost while recording",
       kStart + kSession + R"({"seq":13,"ts":"2026-12-16T10:00:01.0+00:00","run":"0a1b2c3d","kind":"gap","count":12})" "\n",
       {}, 0, "(skipped: 12 records lost while recording)", listed},
      {"an older trace without run ids", old_start + old_pair, {}, 0, "1 request answered",
       R"("name":"old")"},
      {"two sessions: the last by default", kStart + kSession + other_run, {}, 0, "1 request answered",
       R"("name":"second")"},
      {"two sessions: one by its id", kStart + kSession + other_run, {"--session", "0a1b2c3d"}, 0,
       "1 request answered", listed},
      {"a session that is not there", kStart + kSession, {"--session", "deadbeef"}, 1,
       "no session 'deadbeef' (the trace holds 0a1b2c3d)", ""},
      {"a trace recorded over HTTP", http, {}, 0, "1 request answered", listed},
  };
  for (const BadTraceCase& c : cases) {
    TempDir dir;
    const std::string trace = dir.file("trace.jsonl");
    if (!c.trace.empty()) write_file(trace, c.trace);
    std::vector<std::string> args = {"replay", "serve"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    args.push_back(trace);
    const RunResult r = run_program(args, input(list));
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err_part)) << c.name;
    if (!c.out_part.empty()) {
      EXPECT_THAT(r.out, HasSubstr(c.out_part)) << c.name;
    }
    if (c.status == 1 && c.out_part.empty()) {
      EXPECT_EQ(r.out, "") << c.name;
    }
  }
}

// The trace is read in pieces, and the first pass looks for start records
// across all of a piece at once: a session is found wherever its start
// record falls, across the edge of a piece too, at every offset.
TEST(ReplayServeE2eTest, ASessionIsFoundWhereverItsStartRecordFalls) {
  // The start record's time has 1 to 8 digits of fraction, so that "start"
  // stands at each offset of its line too.
  const auto second_session = [](size_t digits) {
    return R"({"seq":1,"ts":"2026-12-16T11:00:00.)" + std::string(digits, '0') +
           R"(+00:00","run":"ffff0000","kind":"start","argv":["srv2"],"version":"1.0.0"})" "\n"
      R"({"seq":2,"ts":"2026-12-16T11:00:01.0+00:00","run":"ffff0000","dir":"to_server","kind":"request","id":1,"method":"tools/list","message":{"id":1,"jsonrpc":"2.0","method":"tools/list"}})" "\n"
           R"({"seq":3,"ts":"2026-12-16T11:00:02.0+00:00","run":"ffff0000","dir":"to_agent","kind":"response","id":1,"method":"tools/list","req_seq":2,"message":{"id":1,"jsonrpc":"2.0","result":{"tools":[{"name":"second"}]}}})" "\n";
  };
  // Records of a third session that never started here, to fill the space.
  const std::string filler =
      R"({"seq":9,"ts":"2026-12-16T10:30:00.0+00:00","run":"77777777","dir":"to_agent","kind":"notification","message":{"jsonrpc":"2.0","method":"notifications/message","params":{"data":")";
  const std::string filler_end = R"("}}})" "\n";
  constexpr size_t kPiece = 256 * 1024;  // how much the reader reads at a time
  for (size_t back = 1; back <= 8; ++back) {
    const std::string second = second_session(back);
    const size_t quote_at = second.find(R"("start")");
    // "start" in quotes begins `back` bytes before the end of the first piece.
    std::string trace = kStart + kSession;
    const size_t want = kPiece - back - quote_at;
    while (trace.size() + 2 * (filler.size() + filler_end.size() + 1000) < want)
      trace += filler + std::string(1000, 'x') + filler_end;
    const size_t room = want - trace.size() - filler.size() - filler_end.size();
    trace += filler + std::string(room, 'y') + filler_end + second;
    ASSERT_EQ(trace.find(R"("start")", kStart.size()), kPiece - back);
    TempDir dir;
    const std::string path = dir.file("trace.jsonl");
    write_file(path, trace);
    const RunResult last = run_program({"replay", "serve", path},
                                       input(R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})" "\n"));
    EXPECT_EQ(last.status, 0) << back << "\n" << last.err;
    EXPECT_THAT(last.out, HasSubstr(R"("name":"second")")) << back;
    const RunResult missing = run_program({"replay", "serve", "--session", "deadbeef", path}, input(""));
    EXPECT_THAT(missing.err, HasSubstr("(the trace holds 0a1b2c3d, ffff0000)")) << back;
  }
}

// A trace of `mock`, recorded by inspect --record.
std::string record_mock_session(const TempDir& dir) {
  const std::string trace = dir.file("mock.jsonl");
  // Four requests with ids 0 to 3 and one notification. The verify and load tests count on these
  // numbers, so a request added here changes their expected totals.
  const std::string requests =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})" "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"a.txt"}}})" "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"execute_command","arguments":{"cmd":"ls"}}})" "\n";
  // The program plays both parts: inspect starts a second copy of it as the mock server and
  // records what passes between them. The check below is an EXPECT because an ASSERT needs a
  // function that returns void.
  const RunResult r = run_program({"inspect", "--record", trace, program_path(), "mock"}, input(requests));
  EXPECT_EQ(r.status, 0) << r.err;
  return trace;
}

// One trace is checked against four servers, and the exit status tells the outcomes apart: 0 when
// every answer is the same, 1 when answers changed or are missing, 2 when the server could not be
// run at all.
TEST(ReplayVerifyE2eTest, SameAgainstTheServerChangedAgainstAnotherMissingWhenItDies) {
  TempDir dir;
  const std::string trace = record_mock_session(dir);
  const RunResult same = run_program({"replay", "verify", trace, "--", program_path(), "mock"});
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  // The number counts the start record as 1 and then the client's lines as they were piped in:
  // initialize 2, the notification 3, tools/list 4, read_file 5.
  EXPECT_THAT(same.out, HasSubstr("same                 #5 tools/call read_file"));
  // The notification has no answer to compare, so the total is the four requests.
  EXPECT_THAT(same.out, HasSubstr("Requests: 4  |  same: 4  |  changed: 0"));

  // A changed server: the same trace with one answer's text altered, served.
  std::ifstream in(trace);
  // The extra parentheses around the first iterator keep the compiler from reading this line as a
  // function declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t at = text.find("MOCK CONTENT OF a.txt");
  // The replacement below would throw on npos, so a change in the mock's wording is caught here
  // first.
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 4, "MOCK");  // the same length: nothing else moves
  // Both texts are 21 characters long, and the change of letter case gives a single differing
  // string in a single answer.
  text.replace(at, 21, "Mock content of a.txt");
  const std::string changed_trace = dir.file("changed.jsonl");
  write_file(changed_trace, text);
  const RunResult changed = run_program(
      {"replay", "verify", trace, "--", program_path(), "replay", "serve", changed_trace});
  EXPECT_EQ(changed.status, 1) << changed.out << changed.err;
  // The altered trace is served by `replay serve`, so the other three answers still match and just
  // this request is reported.
  EXPECT_THAT(changed.out, HasSubstr("changed              #5 tools/call read_file  (1 difference)"));
  // The recorded text stands to the left of the arrow and the text the server gave now to the
  // right.
  EXPECT_THAT(changed.out, HasSubstr("/result/content/0/text: \"// [MOCK CONTENT OF a.txt]"));
  EXPECT_THAT(changed.out, HasSubstr("→ \"// [Mock content of a.txt]"));

  const RunResult json = run_program(
      {"replay", "verify", "--json", trace, "--", program_path(), "replay", "serve", changed_trace});
  EXPECT_EQ(json.status, 1);
  const std::optional<JsonValue> doc = read_value(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ((*doc)["totals"]["changed"], 1);
  EXPECT_EQ((*doc)["passed"], false);
  // Set by the loop below for each entry that has differences, so with several of them the last
  // would decide. The total of one changed request, checked above, is what makes this enough.
  bool named = false;
  for (const JsonValue& entry : (*doc)["requests"])
    if (entry.contains("differences")) named = entry["differences"][0]["pointer"] == "/result/content/0/text";
  EXPECT_TRUE(named) << json.out;

  // A server that reads one line and ends: reported with its status, the
  // rest missing.
  const RunResult dies = run_program({"replay", "verify", trace, "--", "sh", "-c", "head -n 1 >/dev/null; exit 3"});
  // The shell command takes the initialize line without answering it and then exits with 3. Verify
  // reports that 3 in its text, while its own status is the 1 of a failed comparison.
  EXPECT_EQ(dies.status, 1);
  EXPECT_THAT(dies.out, HasSubstr("missing              #2 initialize"));
  EXPECT_THAT(dies.out, HasSubstr("Server: exited with status 3 before the trace's end"));

  const RunResult absent = run_program({"replay", "verify", trace, "--", "no-such-server-kmi"});
  // Status 2 keeps a server that was not found apart from one that answered differently.
  EXPECT_EQ(absent.status, 2);
  EXPECT_THAT(absent.err, HasSubstr("Error: cannot run the server no-such-server-kmi: program not found"));
}

TEST(ReplayLoadE2eTest, DrivesSessionsAtARateAndReportsAsJson) {
  TempDir dir;
  const std::string trace = record_mock_session(dir);
  // 200 requests a second for half a second make 100. The rate is shared by the two sessions; if
  // it held for each of them, 200 would be sent.
  const RunResult r = run_program({"replay", "load", trace, "--sessions", "2", "--rate", "200",
                                   "--duration", "500ms", "--json", "--", program_path(), "mock"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::optional<JsonValue> doc = read_value(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ((*doc)["sent"], 100);
  EXPECT_EQ((*doc)["answered"], 100);
  EXPECT_EQ((*doc)["differing"], 0);
  EXPECT_EQ((*doc)["timeouts"], 0);
  EXPECT_EQ((*doc)["latency"]["all"]["count"], 100);
  // How the 100 requests are divided among the recorded ones is left open here; read_file just has
  // to be among them.
  EXPECT_GT((*doc)["latency"]["tools"]["read_file"]["count"].get<int>(), 0);
  // One server for each session. The check stops the test because the next line indexes the first
  // entry.
  ASSERT_EQ((*doc)["servers"].size(), 2u);
  EXPECT_TRUE((*doc)["servers"][0]["peak_memory_bytes"].is_number()) << r.out;

  // The recorded times, played once: the three requests after the handshake.
  const RunResult played = run_program({"replay", "load", trace, "--speed", "10", "--", program_path(), "mock"});
  EXPECT_EQ(played.status, 0) << played.err;
  // Initialize belongs to the handshake and is not counted, which leaves tools/list and the two
  // tool calls.
  EXPECT_THAT(played.out, HasSubstr("Sent: 3  |  Answered: 3"));
  EXPECT_THAT(played.out, HasSubstr("    read_file "));
  EXPECT_EQ(played.err, "");  // no progress line on a pipe

  // A server that dies: its status, the rest missing, status 1.
  const RunResult dies = run_program({"replay", "load", trace, "--rate", "100", "--duration", "300ms",
                                      "--", "sh", "-c", "head -n 1 >/dev/null; exit 4"});
  // The load's own status is 1, whatever status the server ended with.
  EXPECT_EQ(dies.status, 1);
  EXPECT_THAT(dies.out, HasSubstr("exited with status 4 before the load's end"));
}

}  // namespace
}  // namespace kmi
