// The trace report: its text for a small fixed record, what it does with
// lines that are not records, and that nothing from the traffic reaches the
// terminal raw.

#include "view.hpp"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/trace_file.hpp"
#include "record.hpp"
#include "support/temp_dir.hpp"

namespace kmi {
namespace {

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

std::string report_of(const std::vector<std::string>& lines) {
  TraceSummary summary;
  for (const std::string& line : lines) summary.add_line(line);
  return summary.report("trace.jsonl", /*colours=*/false);
}

TEST(ViewTest, ReportOfASmallRecord) {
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
  const std::string start = R"({"seq":1,"ts":"2026-01-01T00:00:00Z","kind":"start"})";
  for (const std::string ts : {"2026-01-01T40:00:00.000002Z", "2026-13-01T00:00:00Z",
                               "2026-01-00T00:00:00Z", "9999-12-31T23:59:59Z", "1000-01-01T00:00:00Z"}) {
    TraceSummary summary;
    summary.add_line(start);
    summary.add_line(R"({"seq":2,"ts":")" + ts + R"(","kind":"dropped","count":1})");
    EXPECT_EQ(summary.records(), 2u) << ts;
    EXPECT_EQ(summary.report("t", false).find("Span"), std::string::npos) << ts;
  }
}

TEST(ViewTest, PercentilesTakeTheNearestRank) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 200; ++i) {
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
  EXPECT_EQ(report.find('\x1b'), std::string::npos) << report;
  EXPECT_EQ(report.find('\x07'), std::string::npos) << report;
  EXPECT_EQ(report.find("\xC2\x9B"), std::string::npos) << report;
  EXPECT_NE(report.find("evil\\u{1b}]0;owned\\u{7}\\u{9b}2J"), std::string::npos) << report;
  EXPECT_NE(report.find("\\r\\u{1b}[2Kfake"), std::string::npos) << report;

  EXPECT_EQ(terminal_safe(std::string("a\xff\x7f\tb")), "a\xEF\xBF\xBD\\u{7f}\\tb");
}

TEST(ViewTest, ReadsRecordMembersAndRefusesBrokenLines) {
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
    EXPECT_FALSE(parse_record(broken)) << broken;
  }
}

class ViewFileTest : public ::testing::Test {
 protected:
  void write(const std::string& text) {
    std::ofstream out(path_, std::ios::binary);
    out << text;
  }
  // Runs the report over the file and returns what it printed.
  std::string view(bool follow = false) {
    ::testing::internal::CaptureStdout();
    const Status status = run_view(path_, follow);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(status.ok()) << status.message();
    return printed;
  }

  testing::TempDir dir_;
  std::string path_ = dir_.file("trace.jsonl");
};

TEST_F(ViewFileTest, TruncatedAndUnknownLinesAreCountedNotFatal) {
  std::string text;
  for (const std::string& line : kFixture) text += line + "\n";
  text += "{\"hello\":1}\n";         // JSON, but not a record
  text += "\n";                      // blank lines are nothing
  text += "not json at all\n";       // malformed
  text += kFixture[2].substr(0, 40);  // the last record, cut off while being written
  write(text);
  const std::string printed = view();
  EXPECT_NE(printed.find("  Records: 9  |"), std::string::npos) << printed;
  EXPECT_NE(printed.find("  Malformed lines skipped: 2  |  Unknown lines: 1\n"), std::string::npos)
      << printed;
}

TEST_F(ViewFileTest, MissingFileIsAnError) {
  const Status status = run_view(dir_.file("absent.jsonl"), false);
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("absent.jsonl: No such file or directory"), std::string::npos)
      << status.message();
  EXPECT_FALSE(run_view(dir_.path().string(), false).ok());
}

TEST_F(ViewFileTest, ReportsWhatTheRecorderWrote) {
  {
    std::unique_ptr<Recorder> recorder;
    ASSERT_TRUE(Recorder::open(path_, {}, recorder).ok());
    const auto t0 = MonotonicClock::now();
    recorder->submit(Direction::kToServer,
                     R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})", t0);
    recorder->submit(Direction::kToAgent, R"({"jsonrpc":"2.0","id":1,"result":{}})",
                     t0 + std::chrono::microseconds(1234));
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
    std::snprintf(minute, sizeof minute, "T%02d:%02d", i / 60 % 24, i % 60);
    for (std::string line : kFixture) {
      const size_t at = line.find("T17:05");
      if (at != std::string::npos) line.replace(at, 6, minute);
      add(line);
    }
    if (i % 500 == 0) add(kFixture[2].substr(0, 30));  // malformed
  }
  write(text);
  EXPECT_EQ(view(), one_by_one.report(path_, false));
}

TEST_F(ViewFileTest, FollowWhenPipedPrintsOneLinePerRecord) {
  std::string text;
  for (const std::string& line : kFixture) text += line + "\n";
  write(text);
  // With an interrupt already pending the follow loop makes one pass over
  // what the file holds and stops.
  catch_interrupts();
  std::raise(SIGINT);
  const std::string printed = view(/*follow=*/true);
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
