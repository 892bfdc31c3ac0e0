// The trace report: its text for a small fixed record, what it does with
// lines that are not records, and that nothing from the traffic reaches the
// terminal raw.

#include "trace/view.hpp"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/trace_file.hpp"
#include "trace/record.hpp"
#include "support/temp_dir.hpp"

namespace kmi {
namespace {

// Other tests share these nine lines by position: [0] is a start with no run named, [2] an
// answered response, [4] a tool call. A change here must be carried into the expected report, the
// follow output and those tests. Request 3 has no response, so it gives the one unanswered
// request.
const std::vector<std::string> kFixture = {
    R"({"seq":1,"ts":"2026-12-15T17:05:12.000000001+00:00","kind":"start","argv":["srv"],"version":"1.0.0"})",
    R"({"seq":2,"ts":"2026-12-15T17:05:12.1+00:00","dir":"to_server","kind":"request","id":1,"method":"initialize","bytes":2,"message":{}})",
    R"({"seq":3,"ts":"2026-12-15T17:05:12.1015+00:00","dir":"to_agent","kind":"response","id":1,"method":"initialize","latency_us":1500,"req_seq":2,"bytes":2,"message":{}})",
    R"({"seq":4,"ts":"2026-12-15T17:05:12.2+00:00","dir":"to_agent","kind":"invalid","bytes":13,"text":"Server \u001b[31mup"})",
    R"({"seq":5,"ts":"2026-12-15T17:05:13+00:00","dir":"to_server","kind":"request","id":2,"method":"tools/call","tool":"run","alerts":["CRITICAL: Destructive filesystem command detected"],"bytes":2,"message":{"a":[1,{"b":"}"}]}})",
    R"({"seq":6,"ts":"2026-12-15T17:05:13.00025+00:00","dir":"to_agent","kind":"response","id":2,"method":"tools/call","tool":"run","latency_us":250,"req_seq":5,"error":true,"findings":[{"excerpt":"ignore previous \u001b[8minstructions","rule":"injection.override","where":"result.content[0].text"},{"x":1}],"bytes":2,"message":{}})",
    R"({"seq":7,"ts":"2026-12-15T17:05:13.5+00:00","dir":"to_server","kind":"request","id":3,"method":"tools/call","tool":"read","bytes":2,"message":{}})",
    R"({"seq":8,"ts":"2026-12-15T17:05:13.6+00:00","dir":"stderr","kind":"stderr","bytes":3,"text":"log"})",
    R"({"seq":9,"ts":"2026-12-15T17:05:14.5+00:00","kind":"dropped","count":4})",
};

// Colours are off so that the text can be compared exactly. The name passed to report() is only a
// title here, shown in the first heading; no file is opened by that name in this helper.
std::string report_of(const std::vector<std::string>& lines) {
  TraceSummary summary;
  for (const std::string& line : lines) summary.add_line(line);
  return summary.report("trace.jsonl", /*colours=*/false);
}

TEST(ViewTest, ReportOfASmallRecord) {
  // The raw string starts with a newline, so the report must begin with an empty line. The span
  // runs from 12.000000001 to 14.5, which is 2.499999999 s and rounds to 2.50s. tools/call shows
  // two calls but one latency, 250 µs, which therefore fills every percentile; read has no latency
  // and shows dashes. The finding {"x":1} has no rule, place or excerpt and is left out of the
  // count. Tool calls are listed newest first.
  EXPECT_EQ(report_of(kFixture), R"(
─── 📊 TRACE REPORT: trace.jsonl ───
  Records: 9  |  Span: 2.50s (2026-12-15T17:05:12.000000001+00:00 → 2026-12-15T17:05:14.5+00:00)
  to_server: 3 requests, 0 responses, 0 notifications, 0 invalid
  to_agent:  0 requests, 2 responses, 0 notifications, 1 invalid
  stderr:    1 line
  Unanswered requests: 1  |  Unmatched responses: 0  |  Dropped records: 4

─── ⚠️ INVALID LINES (1) ───
  to_agent: Server \u{1b}[31mup

─── ⏱ METHODS ───
  METHOD         CALLS    ERRORS       P50       P95       P99       MAX
  initialize         1         0    1.50ms    1.50ms    1.50ms    1.50ms
  tools/call         2         1  250.00µs  250.00µs  250.00µs  250.00µs

─── 🔧 TOOLS ───
  TOOL     CALLS    ERRORS       P50       P95       P99       MAX
  read         1         0         -         -         -         -
  run          1         1  250.00µs  250.00µs  250.00µs  250.00µs

─── 🚨 ALERTS (1) ───
  [2026-12-15T17:05:13+00:00] run: CRITICAL: Destructive filesystem command detected

─── 🛡 FINDINGS (1) ───
  [2026-12-15T17:05:13.00025+00:00] run: injection.override at result.content[0].text: "ignore previous \u{1b}[8minstructions"

─── 🔍 NEWEST TOOL CALLS ───
   ✅ OK  [2026-12-15T17:05:13.5+00:00] read (unanswered)
   ❌ ERROR  [2026-12-15T17:05:13+00:00] run (250.00µs)
     └── Security Alerts: CRITICAL: Destructive filesystem command detected
════════════════════════════════════════════════════════════════════════════════
)");
}

// A time that is out of range, or too far off for a count of nanoseconds,
// gives no span instead of overflowing.
TEST(ViewTest, TimesOutOfRangeGiveNoSpan) {
  // A valid first time, so that a missing span can only be due to the second one.
  const std::string start = R"({"seq":1,"ts":"2026-01-01T00:00:00Z","kind":"start"})";
  // The first three have an hour, a month and a day that do not exist. The last two are real
  // dates, but a signed 64-bit count of nanoseconds from 1970 reaches only from about 1677 to
  // 2262.
  for (const std::string ts : {"2026-01-01T40:00:00.000002Z", "2026-13-01T00:00:00Z",
                               "2026-01-00T00:00:00Z", "9999-12-31T23:59:59Z", "1000-01-01T00:00:00Z"}) {
    // A fresh summary for each time, so that one bad time cannot hide the effect of the next.
    TraceSummary summary;
    summary.add_line(start);
    // The first literal ends just after an opening quote and the last one begins with the closing
    // quote, so the time lands inside a JSON string.
    summary.add_line(R"({"seq":2,"ts":")" + ts + R"(","kind":"dropped","count":1})");
    // A record with an unusable time still counts as a record; only the span is lost.
    EXPECT_EQ(summary.records(), 2u) << ts;
    EXPECT_EQ(summary.report("t", false).find("Span"), std::string::npos) << ts;
  }
}

// With 200 latencies of 1 ms to 200 ms, the nearest rank for a percentile p is p × 200 / 100: rank
// 100 for P50, 190 for P95 and 198 for P99. The values are samples taken as they are, with no
// interpolation, so the expected figures are whole milliseconds.
TEST(ViewTest, PercentilesTakeTheNearestRank) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 200; ++i) {
    // These are responses without requests. Latencies come from responses but calls are counted
    // from requests, which is why the expected row shows 0 calls beside full percentiles.
    lines.push_back(R"({"seq":)" + std::to_string(i) +
                    R"(,"ts":"2026-12-15T17:05:12+00:00","dir":"to_agent","kind":"response","method":"m","latency_us":)" +
                    std::to_string(i * 1000) + "}");
  }
  const std::string report = report_of(lines);
  EXPECT_NE(report.find("  m              0         0  100.00ms  190.00ms  198.00ms  200.00ms\n"),
            std::string::npos)
      << report;
}

TEST(ViewTest, NothingFromTheTrafficReachesTheTerminalRaw) {
  const std::string report = report_of({
      R"({"seq":1,"ts":"2026-12-15T17:05:12+00:00","dir":"to_server","kind":"request","id":1,"method":"tools/call\u0007","tool":"evil\u001b]0;owned\u0007\u009b2J","alerts":["x\u001bc"]})",
      R"({"seq":2,"ts":"2026-12-15T17:05:12+00:00","dir":"to_agent","kind":"invalid","text":"\r\u001b[2Kfake"})",
  });
  // With colours off the report has no escape sequences of its own, so an ESC byte found here
  // could only have come from the records.
  EXPECT_EQ(report.find('\x1b'), std::string::npos) << report;
  EXPECT_EQ(report.find('\x07'), std::string::npos) << report;
  // U+009B is a single-character form of ESC [ and is C2 9B in UTF-8. A filter that looked only
  // for bytes below 0x20 would let it through.
  EXPECT_EQ(report.find("\xC2\x9B"), std::string::npos) << report;
  // The control characters are made visible, not dropped, so a reader can still see what was sent.
  EXPECT_NE(report.find("evil\\u{1b}]0;owned\\u{7}\\u{9b}2J"), std::string::npos) << report;
  EXPECT_NE(report.find("\\r\\u{1b}[2Kfake"), std::string::npos) << report;

  EXPECT_EQ(terminal_safe(std::string("a\xff\x7f\tb")), "a\xEF\xBF\xBD\\u{7f}\\tb");
}

TEST(ViewTest, ReadsRecordMembersAndRefusesBrokenLines) {
  // The members come in an unusual order, with spaces around the object. The message holds a quote
  // and closing brackets inside a string, so a reader that skips it by counting brackets without
  // following strings would stop too early and miss the members after it.
  std::optional<RecordFields> r = parse_record(
      R"( {"message":{"x":"\"}]","y":[true,null,-1.5e3]},"kind":"request","tool":"a\"b\u00e9\ud83d\ude00","seq":7,"latency_us":"12","error":true} )");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "request");
  EXPECT_EQ(r->tool, "a\"b\u00e9\U0001F600");
  EXPECT_EQ(r->seq, 7u);
  EXPECT_FALSE(r->latency_us);  // a string is not a latency
  EXPECT_TRUE(r->error);

  for (const std::string& broken : {
           std::string(R"({"seq":1,"kind":"request")"),     // cut short
           std::string(R"({"seq":1,"kind":"requ)"),          //
           std::string(R"({"seq":1,"message":{"a":[1,2}})"), // brackets crossed
           std::string(R"({"seq":1} trailing)"),             //
           std::string(R"({"seq":1,"x":tru})"),              //
           std::string("[1,2]"),                             //
           std::string(""),                                  //
       }) {
    // The empty string is refused here too. Blank lines in a file are a separate matter:
    // TruncatedAndUnknownLinesAreCountedNotFatal expects them to be left out of the malformed
    // count.
    EXPECT_FALSE(parse_record(broken)) << broken;
  }
}

// Two runs appending to one file at once: each record names its run, and
// each run counts its records from 1, so both have a request 2 that their
// own response 3 answers.
const std::vector<std::string> kTwoRuns = {
    R"({"seq":1,"ts":"2026-12-16T10:00:00.000000001+00:00","run":"1a2b3c4d","kind":"start","argv":["node","server.js"],"version":"1.0.0"})",
    R"({"seq":2,"ts":"2026-12-16T10:00:00.100000000+00:00","run":"1a2b3c4d","dir":"to_server","kind":"request","id":1,"method":"tools/call","tool":"alpha","bytes":2,"message":{}})",
    R"({"seq":1,"ts":"2026-12-16T10:00:00.150000000+00:00","run":"5e6f7a8b","kind":"start","argv":["kelmarion_mcp_inspector","mock"],"version":"1.0.0"})",
    R"({"seq":2,"ts":"2026-12-16T10:00:00.200000000+00:00","run":"5e6f7a8b","dir":"to_server","kind":"request","id":1,"method":"tools/call","tool":"beta","bytes":2,"message":{}})",
    R"({"seq":3,"ts":"2026-12-16T10:00:00.205000000+00:00","run":"5e6f7a8b","dir":"to_agent","kind":"response","id":1,"method":"tools/call","tool":"beta","latency_us":5000,"req_seq":2,"error":true,"bytes":2,"message":{}})",
    R"({"seq":3,"ts":"2026-12-16T12:00:00.100000000+00:00","run":"1a2b3c4d","dir":"to_agent","kind":"response","id":1,"method":"tools/call","tool":"alpha","latency_us":7200000000,"req_seq":2,"bytes":2,"message":{}})",
    R"({"seq":4,"ts":"2026-12-16T12:00:01.000000000+00:00","run":"5e6f7a8b","kind":"gap","count":3})",
};

// count lets a test look at the figures partway through a trace. It must not exceed lines.size(),
// since the lines are indexed without a check. The default choice takes in every session.
ReportFigures figures_of(const std::vector<std::string>& lines, size_t count,
                         SessionChoice choice = {}) {
  TraceSummary summary(std::move(choice));
  for (size_t i = 0; i < count; ++i) summary.add_line(lines[i]);
  return summary.figures();
}

// Keeps the order of the rows. That order is by name and not by arrival: in the report of
// kFixture, read stands before run although run was called first.
std::vector<std::string> tool_names(const ReportFigures& f) {
  std::vector<std::string> names;
  for (const LatencyRow& row : f.tools) names.push_back(row.name);
  return names;
}

TEST(ViewTest, InterleavedRunsAreListedAndPairedApart) {
  // Before alpha is answered: beta's answer (its run's request 2) leaves
  // alpha (the other run's request 2) unanswered.
  ReportFigures f = figures_of(kTwoRuns, 5);
  // An ASSERT, because the next lines index both calls and would read past the end if one were
  // missing.
  ASSERT_EQ(f.newest_tool_calls.size(), 2u);
  // Newest first goes by the time of the request: beta was called at 10:00:00.2, alpha at
  // 10:00:00.1.
  EXPECT_EQ(f.newest_tool_calls[0].tool, "beta");
  EXPECT_EQ(f.newest_tool_calls[0].latency_us, 5000u);
  EXPECT_TRUE(f.newest_tool_calls[0].error);
  EXPECT_EQ(f.newest_tool_calls[1].tool, "alpha");
  // No latency is how an unanswered call shows in the figures; a zero would look like a very fast
  // answer.
  EXPECT_FALSE(f.newest_tool_calls[1].latency_us);
  EXPECT_FALSE(f.newest_tool_calls[1].error);
  EXPECT_EQ(f.unanswered, 1u);

  f = figures_of(kTwoRuns, kTwoRuns.size());
  EXPECT_EQ(f.records, 7u);
  EXPECT_EQ(f.lost, 3u);  // a gap is lost records, as a dropped record is
  // Alpha stays second although its answer came two hours later, because an answer does not move
  // its call in the list. The value is above 4294967295, so it would not survive a 32-bit field.
  EXPECT_EQ(f.newest_tool_calls[1].latency_us, 7200000000u);
  ASSERT_EQ(f.sessions.size(), 2u);
  EXPECT_EQ(f.sessions[0].run, "1a2b3c4d");
  EXPECT_EQ(f.sessions[0].started, "2026-12-16T10:00:00.000000001+00:00");
  EXPECT_EQ(f.sessions[0].argv, (std::vector<std::string>{"node", "server.js"}));
  // Messages are the requests and responses. The start record is left out, and so is the other
  // run's gap, which is why both runs show 2.
  EXPECT_EQ(f.sessions[0].messages, 2u);
  EXPECT_EQ(f.sessions[0].errors, 0u);
  EXPECT_EQ(f.sessions[1].run, "5e6f7a8b");
  EXPECT_EQ(f.sessions[1].messages, 2u);
  EXPECT_EQ(f.sessions[1].errors, 1u);
  // Nothing is chosen when the report takes in the whole file.
  EXPECT_FALSE(f.chosen);

  const std::string report = format_report(f, "t.jsonl", false);
  EXPECT_NE(report.find("\n─── 🗂 SESSIONS (2) ───\n"
                        "  RUN       STARTED                              MESSAGES    ERRORS  COMMAND\n"
                        "  1a2b3c4d  2026-12-16T10:00:00.000000001+00:00         2         0  node server.js\n"
                        "  5e6f7a8b  2026-12-16T10:00:00.150000000+00:00         2         1  kelmarion_mcp_inspector mock\n"),
            std::string::npos)
      << report;
}

TEST(ViewTest, OneSessionIsChosenByItsRunOrAsTheNewest) {
  // records counts start and gap records as well as messages, so the two runs have 3 and 4 of the
  // 7 lines. The gap of 3 lost records belongs to 5e6f7a8b, and choosing the other run gives 0.
  struct Case {
    SessionChoice choice;
    uint64_t records;
    std::vector<std::string> tools;
    uint64_t lost;
  };
  const Case cases[] = {
      {SessionChoice::from_option(std::nullopt), 7, {"alpha", "beta"}, 3},
      {SessionChoice::from_option("1a2b3c4d"), 3, {"alpha"}, 0},
      {SessionChoice::from_option("5e6f7a8b"), 4, {"beta"}, 3},
      // The newest is the one that started last, though the other writes on.
      {SessionChoice::from_option("last"), 4, {"beta"}, 3},
  };
  for (const Case& c : cases) {
    const ReportFigures f = figures_of(kTwoRuns, kTwoRuns.size(), c.choice);
    EXPECT_EQ(f.records, c.records) << c.choice.run;
    EXPECT_EQ(tool_names(f), c.tools) << c.choice.run;
    EXPECT_EQ(f.lost, c.lost) << c.choice.run;
    EXPECT_EQ(f.sessions.size(), 2u);  // the file's sessions, chosen or not
    if (c.choice.kind != SessionChoice::Kind::kAll) {
      ASSERT_TRUE(f.chosen);
      // The record count stands in for the expected run: 3 only for 1a2b3c4d. A line added to
      // kTwoRuns could change that count and with it this test.
      EXPECT_EQ(f.chosen->run, c.records == 3 ? "1a2b3c4d" : "5e6f7a8b");
    }
  }
  // An id no session has finds nothing.
  TraceSummary unknown(SessionChoice::from_option("00000000"));
  for (const std::string& line : kTwoRuns) unknown.add_line(line);
  // The sessions are only known once the lines have been added, so the filter is asked afterwards.
  EXPECT_FALSE(unknown.filter().found());
  EXPECT_EQ(unknown.figures().records, 0u);
}

// A trace written before runs were named: one session to each start record.
TEST(ViewTest, OlderTracesStartASessionWithEachStartRecord) {
  // Neither line names a run, so the request can only belong to the start record before it. The
  // order of the lines matters here.
  std::vector<std::string> lines = {kFixture[0], kFixture[4]};
  lines.push_back(R"({"seq":1,"ts":"2026-12-16T10:00:00+00:00","kind":"start","argv":["b"]})");
  lines.push_back(R"({"seq":2,"ts":"2026-12-16T10:00:01+00:00","dir":"to_server","kind":"request","id":1,"method":"tools/call","tool":"second"})");
  ReportFigures f = figures_of(lines, lines.size());
  ASSERT_EQ(f.sessions.size(), 2u);
  EXPECT_EQ(f.sessions[1].argv, std::vector<std::string>{"b"});
  // A session without a run id shows a dash. The column is then only as wide as its heading RUN,
  // where eight-character ids widen it.
  EXPECT_NE(format_report(f, "t", false).find("\n  -    2026-12-16T10:00:00+00:00"),
            std::string::npos);
  // The second start and the request after it make the 2 records; the first session's request must
  // not appear among the tools.
  f = figures_of(lines, lines.size(), SessionChoice::from_option("last"));
  EXPECT_EQ(tool_names(f), std::vector<std::string>{"second"});
  EXPECT_EQ(f.records, 2u);
}

// Latencies are 64-bit: a call of two hours is two hours.
TEST(ViewTest, LongLatenciesKeepTheirLength) {
  EXPECT_EQ(duration_text(7'200'000'000), "7200.00s");
  // 2^32 µs, the first value a 32-bit count cannot hold: cut to 32 bits it would read as zero.
  EXPECT_EQ(duration_text(4'294'967'296), "4294.97s");
  EXPECT_EQ(duration_text(250), "250.00\u00B5s");
  // The largest value there is. Rounding it by adding half a unit in 64 bits would wrap round to a
  // tiny duration.
  EXPECT_EQ(duration_text(UINT64_MAX), "18446744073709.55s");
  const ReportFigures f = figures_of(kTwoRuns, kTwoRuns.size(),
                                     SessionChoice::from_option("1a2b3c4d"));
  ASSERT_EQ(f.tools.size(), 1u);
  EXPECT_EQ(f.tools[0].max_us, 7'200'000'000u);
  EXPECT_NE(format_report(f, "t", false)
                .find("  alpha         1         0  7200.00s  7200.00s  7200.00s  7200.00s\n"),
            std::string::npos);
}

TEST(ViewTest, FollowLinesNameTheRun) {
  // One entry for each line of kTwoRuns, in the same order; nullptr skips a line. The loop below
  // runs over kTwoRuns, so a line added there needs an entry here or the index runs past the end.
  const char* expected[] = {
      "2026-12-16T10:00:00.000000001+00:00  1a2b3c4d  start  node server.js\n",
      "2026-12-16T10:00:00.100000000+00:00  1a2b3c4d  to_server  request  tools/call  alpha\n",
      nullptr, nullptr, nullptr,
      "2026-12-16T12:00:00.100000000+00:00  1a2b3c4d  to_agent  response  tools/call  alpha  7200.00s\n",
      "2026-12-16T12:00:01.000000000+00:00  5e6f7a8b  gap  3 records lost\n",
  };
  for (size_t i = 0; i < kTwoRuns.size(); ++i) {
    if (expected[i] == nullptr) continue;
    EXPECT_EQ(follow_line(*parse_record(kTwoRuns[i])), expected[i]);
  }
}

// A trace of the forwarding proxy: its records carry an "http" member, and
// exchanges without a message are records of their own. The report groups
// them by HTTP session with each exchange's status counted once, shows the
// status beside each call, and follow mode shows the exchanges.
const std::vector<std::string> kHttpTrace = {
    R"({"seq":1,"ts":"2026-12-17T01:00:00.000000001+00:00","run":"9a8b7c6d","kind":"start","argv":["http://127.0.0.1:3001/mcp"],"version":"1.0.0","transport":"http","upstream":"http://127.0.0.1:3001/mcp"})",
    R"({"seq":2,"ts":"2026-12-17T01:00:00.100000000+00:00","run":"9a8b7c6d","dir":"to_server","kind":"request","id":1,"method":"tools/call","tool":"add","http":{"exchange":1,"method":"POST","path":"/mcp","via":"json","session":"37801cb5"},"bytes":2,"message":{}})",
    R"({"seq":3,"ts":"2026-12-17T01:00:00.100000001+00:00","run":"9a8b7c6d","dir":"to_server","kind":"request","id":2,"method":"tools/list","http":{"exchange":1,"method":"POST","path":"/mcp","via":"json","session":"37801cb5"},"bytes":2,"message":{}})",
    R"({"seq":4,"ts":"2026-12-17T01:00:00.200000000+00:00","run":"9a8b7c6d","dir":"to_agent","kind":"response","id":1,"method":"tools/call","tool":"add","latency_us":1500,"req_seq":2,"http":{"exchange":1,"method":"POST","path":"/mcp","status":200,"via":"json","session":"37801cb5","extra":[1,{"a":"}"}]},"bytes":2,"message":{}})",
    R"({"seq":5,"ts":"2026-12-17T01:00:00.200000001+00:00","run":"9a8b7c6d","dir":"to_agent","kind":"response","id":2,"method":"tools/list","latency_us":1500,"req_seq":3,"http":{"exchange":1,"method":"POST","path":"/mcp","status":200,"via":"json","session":"37801cb5"},"bytes":2,"message":{}})",
    R"({"seq":6,"ts":"2026-12-17T01:00:00.300000000+00:00","run":"9a8b7c6d","dir":"to_agent","kind":"exchange","http":{"exchange":2,"method":"GET","path":"/mcp\u001b[2J","status":421,"cause":"misdirected request: the Host is not loopback"},"latency_us":4})",
};

TEST(ViewTest, HttpTraceIsGroupedBySessionWithItsStatuses) {
  // This record's http member has an extra array with a closing bracket inside a string. The
  // fields read from it must come out right all the same.
  const std::optional<RecordFields> answer = parse_record(kHttpTrace[3]);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->http.present);
  EXPECT_EQ(answer->http.exchange, 1u);
  EXPECT_EQ(answer->http.status, 200u);
  EXPECT_EQ(answer->http.via, "json");
  EXPECT_EQ(answer->http.session, "37801cb5");
  EXPECT_EQ(answer->known_kind, RecordKind::kResponse);
  EXPECT_FALSE(parse_record(kTwoRuns[1])->http.present);

  const std::string report = report_of(kHttpTrace);
  // Both responses carry status 200 but share exchange 1, so the status counts once. The four
  // messages are two requests and two responses. Exchange 2 has no session and no message, so it
  // appears under (no session) with only its 421.
  EXPECT_NE(report.find("─── 🌐 HTTP SESSIONS ───\n"
                        "  (no session): 0 messages, 0 tool calls; HTTP 421 ×1\n"
                        "  session 37801cb5: 4 messages, 1 tool calls; HTTP 200 ×1\n"),
            std::string::npos)
      << report;
  // The status is on the response record, yet it shows beside the call, so the pairing of request
  // and response has to carry it over.
  EXPECT_NE(report.find("] add (1.50ms) HTTP 200\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Records: 6 "), std::string::npos) << report;
  // An exchange record goes to_agent but is none of these four kinds. It adds to the 6 records and
  // not to this line.
  EXPECT_NE(report.find("to_agent:  0 requests, 2 responses, 0 notifications, 0 invalid"), std::string::npos)
      << report;
  // A plain trace has no such section.
  EXPECT_EQ(report_of(kFixture).find("HTTP SESSIONS"), std::string::npos);

  // A request has no status yet, so the line ends with its session.
  EXPECT_EQ(follow_line(*parse_record(kHttpTrace[2])),
            "2026-12-17T01:00:00.100000001+00:00  9a8b7c6d  to_server  request  tools/list  session 37801cb5\n");
  // The path comes from the client and is escaped like other traffic. The cause is not part of the
  // line.
  EXPECT_EQ(follow_line(*parse_record(kHttpTrace[5])),
            "2026-12-17T01:00:00.300000000+00:00  9a8b7c6d  to_agent  exchange  GET /mcp\\u{1b}[2J  4.00µs  HTTP 421\n");
}

// Each test gets its own temporary directory and a path in it; the file does not exist until
// write() is called, which MissingFileIsAnError relies on for its own name.
class ViewFileTest : public ::testing::Test {
 protected:
  void write(const std::string& text) {
    // Binary mode keeps line ends as given on every platform. The stream closes when write()
    // returns, so the text is in the file before view() reads it.
    std::ofstream out(path_, std::ios::binary);
    out << text;
  }
  // Runs the report over the file and returns what it printed.
  std::string view(bool follow = false) {
    ::testing::internal::CaptureStdout();
    // The result is checked only after the capture has ended; otherwise a failure message could be
    // caught up in the printed text. Captured output is no terminal, so the report comes without
    // colours.
    const Status status = run_view(ViewOptions{path_, follow, std::nullopt});
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(status.ok()) << status.message();
    return printed;
  }

  // Must stay before path_, whose initialiser uses it: members are initialised in the order they
  // are declared.
  testing::TempDir dir_;
  std::string path_ = dir_.file("trace.jsonl");
};

TEST_F(ViewFileTest, TruncatedAndUnknownLinesAreCountedNotFatal) {
  std::string text;
  for (const std::string& line : kFixture) text += line + "\n";
  text += "{\"hello\":1}\n";         // JSON, but not a record
  text += "\n";                      // blank lines are nothing
  text += "not json at all\n";       // malformed
  // Forty characters end inside the time string, and there is no newline after them. With the line
  // above that makes the two malformed ones.
  text += kFixture[2].substr(0, 40);  // the last record, cut off while being written
  write(text);
  const std::string printed = view();
  EXPECT_NE(printed.find("  Records: 9  |"), std::string::npos) << printed;
  EXPECT_NE(printed.find("  Malformed lines skipped: 2  |  Unknown lines: 1\n"), std::string::npos)
      << printed;
}

TEST_F(ViewFileTest, MissingFileIsAnError) {
  const Status status = run_view(ViewOptions{dir_.file("absent.jsonl"), false, std::nullopt});
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("absent.jsonl: No such file or directory"), std::string::npos)
      << status.message();
  // A path that exists but is a directory must fail as well, not give an empty report.
  EXPECT_FALSE(run_view(ViewOptions{dir_.path().string(), false, std::nullopt}).ok());
}

TEST_F(ViewFileTest, ReportsWhatTheRecorderWrote) {
  {
    std::unique_ptr<Recorder> recorder;
    ASSERT_TRUE(Recorder::open(path_, {}, recorder).ok());
    // The times are passed in, so the latency is exactly 1234 µs, shown as 1.23ms, however slowly
    // the test runs.
    const auto t0 = MonotonicClock::now();
    recorder->submit(Direction::kToServer,
                     R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})", t0);
    // The response names neither method nor tool. The recorder has to find both, and the latency,
    // through the id it shares with the request.
    recorder->submit(Direction::kToAgent, R"({"jsonrpc":"2.0","id":1,"result":{}})",
                     t0 + std::chrono::microseconds(1234));
    // Finishing, and then leaving the block, ends the recorder before view() opens the file.
    recorder->finish();
  }
  const std::string printed = view();
  EXPECT_NE(printed.find("  echo         1         0    1.23ms    1.23ms    1.23ms    1.23ms\n"),
            std::string::npos)
      << printed;
}

// A file of many lines is read on two threads a chunk at a time; its report
// is the one the lines give added one by one, whatever falls where.
TEST_F(ViewFileTest, ALargeFileReportsAsItsLinesOneByOne) {
  std::string text;
  TraceSummary one_by_one;
  const auto add = [&](const std::string& line) {
    text += line + "\n";
    one_by_one.add_line(line);
  };
  for (int i = 0; i < 2000; ++i) {
    // Each round at its own minute, so that reading any of it out of order
    // would show in the span, the invalid lines or the newest calls.
    char minute[16];
    // The hour wraps after 1440 rounds, so later rounds reuse earlier times. The text is six
    // characters, as long as the T17:05 it replaces.
    std::snprintf(minute, sizeof minute, "T%02d:%02d", i / 60 % 24, i % 60);
    for (std::string line : kFixture) {
      const size_t at = line.find("T17:05");
      if (at != std::string::npos) line.replace(at, 6, minute);
      add(line);
    }
    // Rounds 0, 500, 1000 and 1500 add a cut line, so malformed lines fall in different places:
    // 18004 lines in all.
    if (i % 500 == 0) add(kFixture[2].substr(0, 30));  // malformed
  }
  write(text);
  // The report's heading shows the path, so the summary built by hand is given the same one.
  EXPECT_EQ(view(), one_by_one.report(path_, false));
}

TEST_F(ViewFileTest, FollowWhenPipedPrintsOneLinePerRecord) {
  std::string text;
  for (const std::string& line : kFixture) text += line + "\n";
  write(text);
  // With an interrupt already pending the follow loop makes one pass over
  // what the file holds and stops.
  catch_interrupts();
  // The handler must be in place first: by default SIGINT would end the test program.
  std::raise(SIGINT);
  const std::string printed = view(/*follow=*/true);
  // Eight lines for nine records: the start record, which names no run, prints nothing here, while
  // one that names its run prints its command in FollowLinesNameTheRun.
  EXPECT_EQ(printed,
            "2026-12-15T17:05:12.1+00:00  to_server  request  initialize\n"
            "2026-12-15T17:05:12.1015+00:00  to_agent  response  initialize  1.50ms\n"
            "2026-12-15T17:05:12.2+00:00  to_agent  invalid  Server \\u{1b}[31mup\n"
            "2026-12-15T17:05:13+00:00  to_server  request  tools/call  run  [CRITICAL: Destructive filesystem command detected]\n"
            "2026-12-15T17:05:13.00025+00:00  to_agent  response  tools/call  run  250.00\u00B5s  ERROR  [injection.override]\n"
            "2026-12-15T17:05:13.5+00:00  to_server  request  tools/call  read\n"
            "2026-12-15T17:05:13.6+00:00  stderr  stderr  log\n"
            "2026-12-15T17:05:14.5+00:00  dropped 4 records\n");
}

}  // namespace
}  // namespace kmi
