#include "trace/trace_page_data.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace kmi {
namespace {

// Adds a line as TraceSummary hands it over: read, then with its line.
void add(TracePageData& data, const std::string& line) {
  const std::optional<RecordFields> record = parse_record(line);
  ASSERT_TRUE(record) << line;
  data.add(*record, line);
}

std::string ts(int64_t us) {
  return fmt::format("2026-12-15T17:{:02}:{:02}.{:06}+00:00", us / 60'000'000 % 60,
                     us / 1'000'000 % 60, us % 1'000'000);
}

std::string request(uint64_t seq, int64_t us, const std::string& tool) {
  return fmt::format(
      R"({{"seq":{},"ts":"{}","dir":"to_server","kind":"request","id":{},"method":"tools/call","tool":"{}","message":{{}}}})",
      seq, ts(us), seq, tool);
}

std::string answer(uint64_t seq, int64_t us, uint64_t req_seq, uint64_t latency, bool error) {
  return fmt::format(
      R"({{"seq":{},"ts":"{}","dir":"to_agent","kind":"response","id":{},"method":"tools/call","latency_us":{},"req_seq":{}{}}})",
      seq, ts(us), req_seq, latency, req_seq, error ? R"(,"error":true)" : "");
}

std::string start(uint64_t seq, int64_t us) {
  return fmt::format(
      R"({{"seq":{},"ts":"{}","kind":"start","argv":["srv","--flag"],"version":"1.0.0"}})", seq,
      ts(us));
}

TEST(TracePageDataTest, PairsAnswersWithTheirBarsPerSessionAndKeepsTheNewest) {
  TracePageData data;
  add(data, start(1, 0));
  add(data, request(2, 1000, "a"));
  add(data, request(3, 2000, "b"));
  add(data, answer(4, 5000, 3, 3000, true));
  // A second session whose seq starts again: its answer to seq 2 is not the first session's.
  add(data, start(1, 10'000));
  add(data, request(2, 11'000, "c"));
  add(data, answer(3, 12'000, 2, 1000, false));
  const auto bars = data.bars();
  ASSERT_EQ(bars.size(), 3u);
  EXPECT_EQ(bars[0]->label, "a");
  EXPECT_FALSE(bars[0]->latency_us);  // never answered
  EXPECT_EQ(bars[1]->label, "b");
  EXPECT_EQ(bars[1]->latency_us, 3000u);
  EXPECT_TRUE(bars[1]->error);
  EXPECT_EQ(bars[1]->answer, 4u);  // record numbers count across sessions
  EXPECT_EQ(bars[2]->record, 6u);
  EXPECT_EQ(bars[2]->latency_us, 1000u);
  EXPECT_EQ(bars[2]->start_ns - *data.zero_ns(), 11'000'000);
  ASSERT_EQ(data.sessions().size(), 2u);
  EXPECT_EQ(data.sessions()[0].argv, (std::vector<std::string>{"srv", "--flag"}));
  EXPECT_EQ(data.messages().size(), 5u);  // all but the start records
  EXPECT_EQ(data.messages()[0]->session, 1u);
  EXPECT_EQ(data.messages()[4]->session, 2u);
}

TEST(TracePageDataTest, InterleavedRunsPairTheirOwnAnswers) {
  // Two runs writing to one file at once, numbering their records alike.
  const auto with_run = [](std::string line, const char* run) {
    return line.insert(line.find(",\"ts\""), std::string(",\"run\":\"") + run + "\"");
  };
  TracePageData data;
  add(data, with_run(start(1, 0), "aaaaaaaa"));
  add(data, with_run(start(1, 10), "bbbbbbbb"));
  add(data, with_run(request(2, 1000, "a"), "aaaaaaaa"));
  add(data, with_run(request(2, 1100, "b"), "bbbbbbbb"));
  for (int i = 0; i < 20; ++i) add(data, with_run(request(3 + i, 1200 + i, "c"), "bbbbbbbb"));
  add(data, with_run(answer(30, 5000, 2, 4000, false), "aaaaaaaa"));
  const auto bars = data.bars();
  ASSERT_EQ(bars.size(), 22u);
  EXPECT_EQ(bars[0]->label, "a");
  EXPECT_EQ(bars[0]->latency_us, 4000u);
  EXPECT_EQ(bars[1]->label, "b");
  EXPECT_FALSE(bars[1]->latency_us);
  EXPECT_EQ(data.sessions().size(), 2u);
}

TEST(TracePageDataTest, LatencyBinsAreQuarterPowersOfTwo) {
  EXPECT_EQ(latency_bin(0), 0u);
  EXPECT_EQ(latency_bin(3), 3u);
  EXPECT_EQ(latency_bin(4), 4u);   // 2^2
  EXPECT_EQ(latency_bin(5), 5u);   // 2^2 * 1.25
  EXPECT_EQ(latency_bin(7), 7u);   // 2^2 * 1.75
  EXPECT_EQ(latency_bin(8), 8u);   // 2^3
  EXPECT_EQ(latency_bin(1000), 35u);  // 2^9 * 1.75 = 896 <= 1000 < 1024
  EXPECT_EQ(latency_bin(UINT64_MAX), 251u);
  for (size_t bin = 0; bin <= 251; ++bin) {
    EXPECT_EQ(latency_bin(latency_bin_floor(bin)), bin) << bin;
  }
}

TEST(TracePageDataTest, RingsStayBoundedAndAnEvictedRequestIsNotAnswered) {
  TracePageData data;
  const uint64_t n = kPageBars + 10;
  for (uint64_t i = 1; i <= n; ++i) add(data, request(i, static_cast<int64_t>(i) * 1000, "t"));
  // The answer to the first request comes after its bar is gone.
  add(data, answer(n + 1, static_cast<int64_t>(n + 1) * 1000, 1, 5, false));
  add(data, answer(n + 2, static_cast<int64_t>(n + 2) * 1000, n, 7, false));
  const auto bars = data.bars();
  ASSERT_EQ(bars.size(), kPageBars);
  EXPECT_EQ(bars.front()->record, 11u);
  EXPECT_EQ(bars.back()->record, n);
  EXPECT_EQ(bars.back()->latency_us, 7u);
  for (size_t i = 0; i + 1 < bars.size(); ++i) EXPECT_FALSE(bars[i]->latency_us) << i;
  EXPECT_EQ(data.requests(), n);
  EXPECT_EQ(data.messages().size(), kPageMessages);
  EXPECT_EQ(data.messages().back()->record, n + 2);
}

TEST(TracePageDataTest, DensityBinsWidenToHoldTheWholeRunWithoutLosingACount) {
  TracePageData data;
  uint64_t seq = 0;
  // Requests over about an hour: the bins must widen many times.
  for (int64_t us = 0; us < 3'600'000'000; us += 7'000'000) add(data, request(++seq, us, "t"));
  const DensityStrip& d = data.density();
  uint64_t total = 0;
  for (size_t i = 0; i < d.used; ++i) total += d.requests[i];
  EXPECT_EQ(total, seq);
  EXPECT_LE(d.used, kDensityBins);
  EXPECT_GT(d.used, kDensityBins / 2);  // the strip is filled, not squeezed into a corner
  EXPECT_GE(d.bin_ns * static_cast<int64_t>(d.used), 3'500'000'000'000);
}

TEST(TracePageDataTest, TimesReadAsTheReportReadsThem) {
  // Each time is read as parse_utc_nanoseconds reads it, whatever came before.
  const std::string times[] = {
      "2026-12-15T17:05:12.5+00:00",         "2026-12-15T17:05:13Z",
      "2026-12-15T17:05:59.999999999+00:00", "2026-12-15T17:05:60+00:00",
      "2026-12-15T17:06:00.000000001+00:00", "2026-12-15T17:06:07.25+01:00",
      "2026-12-15T17:06:7x+00:00",           "2026-12-16T17:06:07+00:00"};
  TracePageData data;
  uint64_t seq = 0;
  for (const std::string& t : times) {
    add(data,
        fmt::format(
            R"({{"seq":{},"ts":"{}","dir":"to_server","kind":"request","id":1,"method":"m"}})",
            ++seq, t));
  }
  std::vector<int64_t> expected;
  for (const std::string& t : times) {
    if (const auto ns = parse_utc_nanoseconds(t)) expected.push_back(*ns);
  }
  std::vector<int64_t> got;
  for (const PageBar* bar : data.bars()) got.push_back(bar->start_ns);
  EXPECT_EQ(got, expected);
}

TEST(TracePageDataTest, LongLinesAreCutWithTheirFieldsKept) {
  TracePageData data;
  const std::string big(kPageMessageBytes * 64, 'x');  // 1 MiB
  add(data,
      fmt::format(
          R"({{"seq":1,"ts":"{}","dir":"to_server","kind":"request","id":1,"method":"tools/call","tool":"{}","alerts":["{}","b"],"message":{{}}}})",
          ts(0), big, big));
  const auto messages = data.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0]->cut);
  EXPECT_EQ(messages[0]->line.size(), kPageMessageBytes);
  ASSERT_TRUE(messages[0]->fields);
  EXPECT_EQ(messages[0]->fields->kind, "request");
  EXPECT_EQ(messages[0]->fields->tool.size(), 1024u);
  EXPECT_EQ(messages[0]->fields->alerts.size(), 1u);
  EXPECT_EQ(messages[0]->fields->alerts[0].size(), 1024u);
  // The bar and the alert keep no more of the name either.
  EXPECT_EQ(data.bars().at(0)->label.size(), 1024u);
  ASSERT_EQ(data.notes().size(), 2u);
  EXPECT_EQ(data.notes()[0].subject.size(), 1024u);
  EXPECT_EQ(data.notes()[0].rule.size(), 1024u);
}

}  // namespace
}  // namespace kmi
