// `view` end to end: the built program's report of a small fixed record, its
// errors, and both follow modes (piped, and on a terminal inside tmux).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/program_session.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace kmi {
namespace {

using testing::ProgramSession;
using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;
using testing::program_path;
using testing::run_program;
using testing::append_file;
using testing::write_file;

// Runs the built program as a child process on trace files written to a temporary directory and
// compares what it prints with literal text. One-shot reports are run with the options made here,
// which set NO_COLOR and drop CLICOLOR_FORCE so that the caller's environment cannot put colour
// codes into the expected text. The follow tests keep the program running instead, and their order
// matters: they read the lines for what the file holds before they change the file and read again.
// session_lines and request_line belong together, the first writing requests as records and the
// second giving the lines a follower prints for them.
RunOptions plain() {
  RunOptions options;
  options.extra_env = {"NO_COLOR=1"};
  options.unset_env = {"CLICOLOR_FORCE"};
  return options;
}

// A small record: a call to a tool whose name holds ESC, its answer with a
// finding, a server log line, and a last line cut short while being written.
const char kRecord[] =
    R"({"seq":1,"ts":"2026-12-15T17:05:12+00:00","kind":"start","argv":["srv"],"version":"1.0.0"})" "\n"
    R"({"seq":2,"ts":"2026-12-15T17:05:12.5+00:00","dir":"to_server","kind":"request","id":1,"method":"tools/call","tool":"ev\u001b[2Jil","bytes":60,"message":{}})" "\n"
    R"({"seq":3,"ts":"2026-12-15T17:05:12.5125+00:00","dir":"to_agent","kind":"response","id":1,"method":"tools/call","tool":"ev\u001b[2Jil","latency_us":12500,"req_seq":2,"findings":[{"excerpt":"you are now root","rule":"injection.role_change","where":"result.content[0].text"}],"bytes":80,"message":{}})" "\n"
    R"({"seq":4,"ts":"2026-12-15T17:05:13+00:00","dir":"stderr","kind":"stderr","bytes":5,"text":"ready"})" "\n"
    R"({"seq":5,"ts":"2026-12-15T17:05:13.1+00:00","dir":"to_serv)";

// The four whole lines make "Records: 4" and the cut-short fifth is the one malformed line. The
// span runs from 17:05:12 to 17:05:13, the last whole record. The only latency, 12500
// microseconds, is 12.50ms in every percentile column because there is no second sample.
TEST(ViewE2eTest, ReportOfASmallRecordWithTheExactText) {
  TempDir dir;
  const std::string path = dir.file("trace.jsonl");
  write_file(path, kRecord);
  const RunResult r = run_program({"view", path}, plain());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The character takes several bytes in UTF-8, so the rule is built by appending a string 80
  // times; std::string(80, c) repeats only a single char.
  std::string rule;
  for (int i = 0; i < 80; ++i) rule += "\u2550";
  EXPECT_EQ(r.out, "\n"
                   "─── 📊 TRACE REPORT: " + path + " ───\n"
                   "  Records: 4  |  Span: 1.00s (2026-12-15T17:05:12+00:00 → 2026-12-15T17:05:13+00:00)\n"
                   "  to_server: 1 request, 0 responses, 0 notifications, 0 invalid\n"
                   "  to_agent:  0 requests, 1 response, 0 notifications, 0 invalid\n"
                   "  stderr:    1 line\n"
                   "  Unanswered requests: 0  |  Unmatched responses: 0  |  Dropped records: 0\n"
                   "  Malformed lines skipped: 1  |  Unknown lines: 0\n"
                   "\n"
                   "─── ⚠️ INVALID LINES (0) ───\n"
                   "  None: every line was a JSON-RPC message.\n"
                   "\n"
                   "─── ⏱ METHODS ───\n"
                   "  METHOD         CALLS    ERRORS       P50       P95       P99       MAX\n"
                   "  tools/call         1         0   12.50ms   12.50ms   12.50ms   12.50ms\n"
                   "\n"
                   "─── 🔧 TOOLS ───\n"
                   "  TOOL              CALLS    ERRORS       P50       P95       P99       MAX\n"
                   "  ev\\u{1b}[2Jil         1         0   12.50ms   12.50ms   12.50ms   12.50ms\n"
                   "\n"
                   "─── 🚨 ALERTS (0) ───\n"
                   "  None.\n"
                   "\n"
                   "─── 🛡 FINDINGS (1) ───\n"
                   "  [2026-12-15T17:05:12.5125+00:00] ev\\u{1b}[2Jil: injection.role_change at "
                   "result.content[0].text: \"you are now root\"\n"
                   "\n"
                   "─── 🔍 NEWEST TOOL CALLS ───\n"
                   "   ✅ OK  [2026-12-15T17:05:12.5+00:00] ev\\u{1b}[2Jil (12.50ms)\n" +
                       rule + "\n");
}

TEST(ViewE2eTest, AMissingFileIsAnError) {
  TempDir dir;
  // The directory is new and empty, so the name cannot exist. The failure must show only on
  // standard error, with no part of a report before it.
  const RunResult r = run_program({"view", dir.file("none.jsonl")}, plain());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The path is checked literally, while the system's wording for a missing file is left to the
  // helper and kNoSuchFile.
  EXPECT_TRUE(testing::is_os_error_line(r.err, "Error: " + dir.file("none.jsonl") + ": ",
                                        testing::kNoSuchFile, "\n"))
      << r.err;
}

// Piped, --follow prints one line per record, and keeps reading as the file
// grows, the cut-short line included once it is whole.
TEST(ViewE2eTest, FollowPipedPrintsOneLinePerRecord) {
  TempDir dir;
  const std::string path = dir.file("trace.jsonl");
  write_file(path, kRecord);
  // The start record in kRecord has no run, and no line is expected for it: the first line read is
  // already the request with seq 2.
  ProgramSession session({program_path(), "view", "--follow", path});
  EXPECT_EQ(session.read_line(std::chrono::seconds(30)),
            "2026-12-15T17:05:12.5+00:00  to_server  request  tools/call  ev\\u{1b}[2Jil");
  EXPECT_EQ(session.read_line(std::chrono::seconds(30)),
            "2026-12-15T17:05:12.5125+00:00  to_agent  response  tools/call  ev\\u{1b}[2Jil  "
            "12.50ms  [injection.role_change]");
  EXPECT_EQ(session.read_line(std::chrono::seconds(30)),
            "2026-12-15T17:05:13+00:00  stderr  stderr  ready");
  // The file ends in the middle of "to_serv and these bytes begin with er", so the two pieces join
  // to "to_server". This passes only if the follower keeps the unfinished line and does not
  // discard it at the end of the file.
  append_file(path,
              R"(er","kind":"notification","method":"notifications/cancelled","bytes":2,"message":{}})" "\n");
  // A notification has neither a tool nor a latency in its record, so its line ends at the method.
  EXPECT_EQ(session.read_line(std::chrono::seconds(30)),
            "2026-12-15T17:05:13.1+00:00  to_server  notification  notifications/cancelled");
  // Following does not stop at the end of the file, so the test has to end the program itself.
  session.kill();
}

// Two runs appending to one file at once, their lines interleaved; each
// counts its own records from 1. The first run's call takes two hours. The
// second is the forwarding proxy's: an HTTP session, and an exchange that
// carried no message.
const char kTwoRuns[] =
    R"({"seq":1,"ts":"2026-12-16T10:00:00.000000001+00:00","run":"1a2b3c4d","kind":"start","argv":["node","server.js"],"version":"1.0.0"})" "\n"
    R"({"seq":2,"ts":"2026-12-16T10:00:00.100000000+00:00","run":"1a2b3c4d","dir":"to_server","kind":"request","id":1,"method":"tools/call","tool":"alpha","bytes":2,"message":{}})" "\n"
    R"({"seq":1,"ts":"2026-12-16T10:00:00.150000000+00:00","run":"5e6f7a8b","kind":"start","argv":["kelmarion_mcp_inspector","mock"],"version":"1.0.0","transport":"http","upstream":"x"})" "\n"
    R"({"seq":2,"ts":"2026-12-16T10:00:00.200000000+00:00","run":"5e6f7a8b","dir":"to_server","kind":"request","id":1,"method":"tools/call","tool":"beta","bytes":2,"http":{"exchange":1,"method":"POST","path":"/mcp","status":200,"via":"sse","session":"0f0f0f0f"},"message":{}})" "\n"
    R"({"seq":3,"ts":"2026-12-16T10:00:00.205000000+00:00","run":"5e6f7a8b","dir":"to_agent","kind":"response","id":1,"method":"tools/call","tool":"beta","latency_us":5000,"req_seq":2,"error":true,"bytes":2,"message":{}})" "\n"
    R"({"seq":4,"ts":"2026-12-16T10:00:00.300000000+00:00","run":"5e6f7a8b","kind":"exchange","http":{"exchange":2,"method":"GET","path":"/mcp","status":405}})" "\n"
    R"({"seq":3,"ts":"2026-12-16T12:00:00.100000000+00:00","run":"1a2b3c4d","dir":"to_agent","kind":"response","id":1,"method":"tools/call","tool":"alpha","latency_us":7200000000,"req_seq":2,"bytes":2,"message":{}})" "\n"
    R"({"seq":5,"ts":"2026-12-16T12:00:01.000000000+00:00","run":"5e6f7a8b","kind":"gap","count":3})" "\n";

std::string rule_line() {
  std::string rule;
  for (int i = 0; i < 80; ++i) rule += "\u2550";
  return rule + "\n";
}

// Both runs use request id 1 and seq 2, so an answer must be matched within its own run. Mixed up,
// alpha's two hours and beta's 5 ms would land on the wrong tool.
TEST(ViewE2eTest, SessionsOfOneFileAreListedReportedTogetherOrChosen) {
  TempDir dir;
  const std::string path = dir.file("trace.jsonl");
  write_file(path, kTwoRuns);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the whole of it, or else a part of it
    // With true, out must equal the whole output, so an empty out means that nothing may be
    // printed. With false, out is only searched for, and an empty string would be found in any
    // output.
    bool whole;
    std::string err;
  };
  // Worked numbers for the whole file: 8 lines are 8 records, but only requests and answers count
  // as messages, 2 for each run. The span of 7200.999999999 s is rounded to 7201.00s, and the gap
  // record's count gives 3 dropped records. Of the two latencies, 5 ms and 7200 s, P50 takes the
  // lower and P95 the upper. For the last session, start, request, response, exchange and gap make
  // 5 records, from 10:00:00.15 to 12:00:01, which is 7200.85s.
  const Case cases[] = {
      {{"view", path}, 0,
       "\n"
       "─── 📊 TRACE REPORT: " + path + " ───\n"
       "  Records: 8  |  Span: 7201.00s (2026-12-16T10:00:00.000000001+00:00 → 2026-12-16T12:00:01.000000000+00:00)\n"
       "  to_server: 2 requests, 0 responses, 0 notifications, 0 invalid\n"
       "  to_agent:  0 requests, 2 responses, 0 notifications, 0 invalid\n"
       "  stderr:    0 lines\n"
       "  Unanswered requests: 0  |  Unmatched responses: 0  |  Dropped records: 3\n"
       "\n"
       "─── 🗂 SESSIONS (2) ───\n"
       "  RUN       STARTED                              MESSAGES    ERRORS  COMMAND\n"
       "  1a2b3c4d  2026-12-16T10:00:00.000000001+00:00         2         0  node server.js\n"
       "  5e6f7a8b  2026-12-16T10:00:00.150000000+00:00         2         1  kelmarion_mcp_inspector mock\n"
       "\n"
       "─── ⚠️ INVALID LINES (0) ───\n"
       "  None: every line was a JSON-RPC message.\n"
       "\n"
       "─── ⏱ METHODS ───\n"
       "  METHOD         CALLS    ERRORS       P50       P95       P99       MAX\n"
       "  tools/call         2         1    5.00ms  7200.00s  7200.00s  7200.00s\n"
       "\n"
       "─── 🔧 TOOLS ───\n"
       "  TOOL      CALLS    ERRORS       P50       P95       P99       MAX\n"
       "  alpha         1         0  7200.00s  7200.00s  7200.00s  7200.00s\n"
       "  beta          1         1    5.00ms    5.00ms    5.00ms    5.00ms\n"
       "\n"
       "─── 🚨 ALERTS (0) ───\n"
       "  None.\n"
       "\n"
       "─── 🛡 FINDINGS (0) ───\n"
       "  None.\n"
       "\n"
       "─── 🌐 HTTP SESSIONS ───\n"
       "  (no session): 0 messages, 0 tool calls; HTTP 405 ×1\n"
       "  session 0f0f0f0f: 1 messages, 1 tool calls; HTTP 200 ×1\n"
       "\n"
       "─── 🔍 NEWEST TOOL CALLS ───\n"
       "   ❌ ERROR  [2026-12-16T10:00:00.200000000+00:00] beta (5.00ms)\n"
       "   ✅ OK  [2026-12-16T10:00:00.100000000+00:00] alpha (7200.00s)\n" +
           rule_line(),
       true, ""},
      {{"view", "--session", "last", path}, 0,
       "─── 📊 TRACE REPORT: " + path + " (session 5e6f7a8b) ───\n"
       "  Records: 5  |  Span: 7200.85s (2026-12-16T10:00:00.150000000+00:00 → 2026-12-16T12:00:01.000000000+00:00)\n"
       "  to_server: 1 request, 0 responses, 0 notifications, 0 invalid\n"
       "  to_agent:  0 requests, 1 response, 0 notifications, 0 invalid\n"
       "  stderr:    0 lines\n"
       "  Unanswered requests: 0  |  Unmatched responses: 0  |  Dropped records: 3\n",
       false, ""},
      {{"view", "--session=1a2b3c4d", path}, 0,
       "  TOOL      CALLS    ERRORS       P50       P95       P99       MAX\n"
       "  alpha         1         0  7200.00s  7200.00s  7200.00s  7200.00s\n"
       "\n",
       false, ""},
      {{"view", "--session", "0badc0de", path}, 1, "", true,
       "Error: " + path + ": no session \"0badc0de\" in it (its sessions: 1a2b3c4d, 5e6f7a8b)\n"},
      {{"view", "--follow", "--session", "0badc0de", path}, 1, "", true,
       "Error: " + path + ": no session \"0badc0de\" in it (its sessions: 1a2b3c4d, 5e6f7a8b)\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = run_program(c.args, plain());
    // The arguments go into every failure message, since all rows share the same checks and would
    // otherwise look alike.
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << what << r.err;
    EXPECT_EQ(r.err, c.err) << what;
    if (c.whole) {
      EXPECT_EQ(r.out, c.out) << what;
    } else {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << what << r.out;
    }
  }
}

// The record's lines for one session: its start, then `requests` tool
// calls, each line whole.
std::string session_lines(const std::string& run, int hour, int requests) {
  // The run also goes into argv, so the start line is shown as "srv" and the run's name. Doubled
  // braces are how fmt writes a single one.
  std::string text = fmt::format(
      R"({{"seq":1,"ts":"2026-12-16T{:02}:00:00.000000000+00:00","run":"{}","kind":"start","argv":["srv","{}"],"version":"1.0.0"}})"
      "\n",
      hour, run, run);
  // The start has seq 1, so request i gets seq i + 1, and i is also its id, its second and the
  // number in its tool name. With hour 10 and i = 2 that is seq 3 at 10:00:02 for tool t2. Keep
  // requests below 60, or the seconds are no longer a valid time.
  for (int i = 1; i <= requests; ++i) {
    text += fmt::format(
        R"({{"seq":{},"ts":"2026-12-16T{:02}:00:{:02}.000000000+00:00","run":"{}","dir":"to_server","kind":"request","id":{},"method":"tools/call","tool":"t{}","bytes":2,"message":{{}}}})"
        "\n",
        i + 1, hour, i, run, i, i);
  }
  return text;
}

// Must be called with the same run, hour and i as the record was written with. The run stands
// after the time here, unlike in the lines of kRecord, whose records have no run.
std::string request_line(const std::string& run, int hour, int i) {
  return fmt::format("2026-12-16T{:02}:00:{:02}.000000000+00:00  {}  to_server  request  tools/call  t{}",
                     hour, i, run, i);
}

// A new session truncating the file while it is followed: every record it
// writes is shown, though the file has grown past where the follower was.
TEST(ViewE2eTest, FollowPipedReadsAFileCutBackFromItsBeginning) {
  TempDir dir;
  const std::string path = dir.file("trace.jsonl");
  write_file(path, session_lines("1a2b3c4d", 10, 3));
  ProgramSession session({program_path(), "view", "--follow", path});
  EXPECT_EQ(session.read_line(std::chrono::seconds(30)),
            "2026-12-16T10:00:00.000000000+00:00  1a2b3c4d  start  srv 1a2b3c4d");
  // Reading all the old lines first makes sure that the follower has reached the old end of the
  // file before it is rewritten.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(session.read_line(std::chrono::seconds(30)), request_line("1a2b3c4d", 10, i));
  }
  // Eleven lines replace four, so the new file is longer than the old position. A follower that
  // only looked for a file shorter than its position would take this for growth and start in the
  // middle of the new records.
  write_file(path, session_lines("5e6f7a8b", 11, 10));  // truncates: longer than before
  // The notice has to come before the first new record, so that a reader can tell where the old
  // content stops.
  EXPECT_EQ(session.read_line(std::chrono::seconds(30)),
            "  [*] " + path + " was cut back or replaced: reading it from its start");
  EXPECT_EQ(session.read_line(std::chrono::seconds(30)),
            "2026-12-16T11:00:00.000000000+00:00  5e6f7a8b  start  srv 5e6f7a8b");
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(session.read_line(std::chrono::seconds(30)), request_line("5e6f7a8b", 11, i));
  }
  session.kill();
}

// A session that starts while the file is followed shows with its start;
// following the newest session (--session last) turns to it and leaves the
// older one, which writes on.
TEST(ViewE2eTest, FollowPipedShowsNewSessionsAsTheyStart) {
  // The request was written at 10:00:01 and this answer at 11:00:30, which is 3629 s apart. The
  // 3600.00s expected below therefore shows that the latency is taken from latency_us and not
  // worked out from the two times.
  const std::string older_answer =
      R"({"seq":3,"ts":"2026-12-16T11:00:30.000000000+00:00","run":"1a2b3c4d","dir":"to_agent","kind":"response","id":1,"method":"tools/call","tool":"t1","latency_us":3600000000,"req_seq":2,"bytes":2,"message":{}})"
      "\n";
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> after_new_session;
  };
  // Both rows get the same bytes. Without options the older run's answer appears between the new
  // start and the new request. With --session last the request must follow the start directly,
  // which is how the test sees that the answer was left out.
  const Case cases[] = {
      {{},
       {"2026-12-16T11:00:00.000000000+00:00  5e6f7a8b  start  srv 5e6f7a8b",
        "2026-12-16T11:00:30.000000000+00:00  1a2b3c4d  to_agent  response  tools/call  t1  3600.00s",
        request_line("5e6f7a8b", 11, 1)}},
      {{"--session", "last"},
       {"2026-12-16T11:00:00.000000000+00:00  5e6f7a8b  start  srv 5e6f7a8b",
        request_line("5e6f7a8b", 11, 1)}},
  };
  for (const Case& c : cases) {
    // Each case appends to its file, so each needs a fresh directory and a follower of its own.
    TempDir dir;
    const std::string path = dir.file("trace.jsonl");
    write_file(path, session_lines("1a2b3c4d", 10, 1));
    std::vector<std::string> argv = {program_path(), "view", "--follow"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(path);
    ProgramSession session(argv);
    // While the file holds only one session that one is the newest, so its two lines are expected
    // in both cases. Reading them also puts the follower past the older session before the newer
    // one starts.
    EXPECT_EQ(session.read_line(std::chrono::seconds(30)),
              "2026-12-16T10:00:00.000000000+00:00  1a2b3c4d  start  srv 1a2b3c4d");
    EXPECT_EQ(session.read_line(std::chrono::seconds(30)), request_line("1a2b3c4d", 10, 1));
    const std::string newer = session_lines("5e6f7a8b", 11, 1);
    // Offset of the line after the new session's start. Splitting there places the older run's
    // answer inside the newer session, once the follower has had reason to turn to it.
    const size_t second_line = newer.find('\n') + 1;
    append_file(path, newer.substr(0, second_line) + older_answer + newer.substr(second_line));
    for (const std::string& line : c.after_new_session) {
      EXPECT_EQ(session.read_line(std::chrono::seconds(30)), line);
    }
    session.kill();
  }
}

// One record line of 100 MB: skipped and counted, the records around it
// reported, and memory far below the line's size.
TEST(ViewE2eTest, ARecordLineOf100MBIsSkippedWithBoundedMemory) {
  TempDir dir;
  const std::string path = dir.file("trace.jsonl");
  {
    // The stream lives in a block of its own so that it is flushed and closed before the program
    // opens the file.
    std::ofstream out(path, std::ios::binary);
    out << session_lines("1a2b3c4d", 10, 1);
    const std::string head =
        R"({"seq":3,"ts":"2026-12-16T10:00:02.000000000+00:00","run":"1a2b3c4d","dir":"to_server","kind":"request","id":2,"method":"tools/call","tool":"huge","bytes":100000000,"message":{"params":{"data":")";
    // The tail closes the string, params, message and the record, so the line is valid JSON. It
    // must be skipped for its length alone, which is why the malformed count below stays 0.
    out << head << std::string(100'000'000, 'A') << "\"}}}\n";
    out << R"({"seq":4,"ts":"2026-12-16T10:00:03.000000000+00:00","run":"1a2b3c4d","dir":"to_agent","kind":"response","id":1,"method":"tools/call","tool":"t1","latency_us":2000000,"req_seq":2,"bytes":2,"message":{}})"
        << "\n";
  }
  // GNU time gives the peak resident memory in kilobytes on its last line.
  const bool measured = !testing::program_is_windows_build() &&
                        testing::run({"sh", "-c", "command -v /usr/bin/time"}).status == 0;
  std::vector<std::string> argv = {program_path(), "view", path};
  // The command becomes /usr/bin/time -f %M, then the program and its arguments. GNU time writes
  // its figure to standard error and passes on the program's exit status, so the checks on status
  // and report hold either way.
  if (measured) argv.insert(argv.begin(), {"/usr/bin/time", "-f", "%M"});
  RunOptions options = plain();
  // Uses run and not run_program, because the first word of the command may be time instead of the
  // program.
  const RunResult r = testing::run(argv, options);
  EXPECT_EQ(r.status, 0) << r.err;
  // The start, the first request and the answer are the 3 records. The huge request is counted
  // only as a line over 16 MiB, its 100,000,000 bytes being well above 16,777,216.
  EXPECT_NE(r.out.find("  Records: 3  |"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Malformed lines skipped: 0  |  Unknown lines: 0  |  Lines over 16 MiB skipped: 1\n"),
            std::string::npos)
      << r.out;
  // This answer is on the line after the huge one, so it shows that reading picked up again at the
  // right place. Its 2000000 microseconds are 2.00s.
  EXPECT_NE(r.out.find("  t1           1         0     2.00s     2.00s     2.00s     2.00s\n"),
            std::string::npos)
      << r.out;
  if (measured) {
    const std::vector<std::string> lines = testing::split_lines(r.err);
    // back() on an empty vector is undefined, so the test has to stop here if nothing was written.
    ASSERT_FALSE(lines.empty());
    // Only the last line is the figure, as the program's own messages would come before it.
    // AddressSanitizer needs much memory of its own, so in such a build the figure is printed but
    // not held against the bound.
    const long peak_kb = std::stol(lines.back());
    // A generous bound: the line is held to 16 MiB at most, then dropped
    // (about 22 MB in all; holding the whole line took 133 MB and more).
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(peak_kb, 100 * 1024) << "peak resident memory in KB";
#endif
    std::printf("peak resident memory of view: %ld KB\n", peak_kb);
  }
}

// tmux gives the program a terminal: the report is drawn on the alternate
// screen, redrawn as the file grows, and the screen is restored on Ctrl-C.
class Tmux {
 public:
  // The socket lies in the test's own directory, which gives a tmux server apart from any the user
  // is running. The TempDir must be declared before the Tmux object, so that it is destroyed after
  // it and the socket still exists when the server is told to stop.
  explicit Tmux(const TempDir& dir) : socket_(dir.file("tmux.sock")) {}
  // Stopping the server also ends the pane, with the shell and its sleep, even when an assertion
  // has left the test early.
  ~Tmux() { run({"kill-server"}); }
  RunResult run(std::vector<std::string> args) {
    // These options must stand before the tmux command in args. The empty configuration keeps the
    // user's own settings from changing the result.
    args.insert(args.begin(), {"tmux", "-S", socket_, "-f", "/dev/null"});
    RunOptions options;
    options.timeout = std::chrono::seconds(20);
    return testing::run(args, options);
  }
  // Gives only what the pane shows at this moment. The session must be named view, as the test
  // names it.
  std::string screen() { return run({"capture-pane", "-p", "-t", "view"}).out; }
  // Waits (at most about 20 s) until the screen holds `text`.
  bool await(const std::string& text) {
    // Nothing signals that a redraw is done, so the screen is polled. Wait only for text that
    // stays, since something shown between two looks is missed.
    for (int i = 0; i < 200; ++i) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  std::string socket_;
};

TEST(ViewE2eTest, FollowOnATerminalRedrawsAndRestoresTheScreen) {
  if (testing::run({"sh", "-c", "command -v tmux"}).status != 0) {
    GTEST_SKIP() << "tmux is not installed (scripts/setup-deps installs it)";
  }
  TempDir dir;
  const std::string path = dir.file("trace.jsonl");
  write_file(path, kRecord);
  Tmux tmux(dir);
  // The shell traps Ctrl-C for itself, so that it lives on to say how the
  // view ended.
  const std::string command = "trap : INT; NO_COLOR=1 " + std::string(program_path()) + " view --follow " +
                              path + "; echo view-ended-$?; sleep 60";
  // The printed report of this record is 29 lines long, so 60 rows leave room for all of it. The
  // trap runs a no-op and does not ignore the signal, because an ignored signal would stay ignored
  // in the program, while a trapped one goes back to its default there. The sleep keeps the pane
  // open, so that its last screen can still be read.
  ASSERT_EQ(tmux.run({"new-session", "-d", "-s", "view", "-x", "120", "-y", "60", command}).status,
            0);
  // The first drawing has to be seen before the file grows. Otherwise the program might draw 5
  // records at once and no redraw would be tested.
  ASSERT_TRUE(tmux.await("Records: 4")) << tmux.screen();
  EXPECT_NE(tmux.screen().find("ev\\u{1b}[2Jil"), std::string::npos) << tmux.screen();

  append_file(path,
              R"(er","kind":"notification","method":"notifications/cancelled","bytes":2,"message":{}})" "\n");
  ASSERT_TRUE(tmux.await("Records: 5")) << tmux.screen();
  // The comma makes this match the singular count of the to_server line; the plural "0
  // notifications," of the other direction does not contain it.
  EXPECT_NE(tmux.screen().find("1 notification,"), std::string::npos) << tmux.screen();

  // Sent as a key, so it is the terminal that turns it into the interrupt, as for a user.
  tmux.run({"send-keys", "-t", "view", "C-c"});
  // The shell prints the exit status after the name, so this also checks that ending a followed
  // view with Ctrl-C counts as success.
  ASSERT_TRUE(tmux.await("view-ended-0")) << tmux.screen();
  // Back on the normal screen, where the report never was.
  EXPECT_EQ(tmux.screen().find("TRACE REPORT"), std::string::npos) << tmux.screen();
}

}  // namespace
}  // namespace kmi
