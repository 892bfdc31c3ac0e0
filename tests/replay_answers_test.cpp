// The answer book that `replay serve` answers from: like answers kept once
// however often the trace holds them, each given back in recorded order
// with the live id in place.

#include "replay/replay_answers.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kmi {
namespace {

std::string record(int seq, const char* dir, const char* kind, const std::string& tail) {
  return R"({"seq":)" + std::to_string(seq) +
         R"(,"ts":"2026-12-16T10:00:00.000000000+00:00","run":"0a1b2c3d","dir":")" + dir +
         R"(","kind":")" + kind + "\"," + tail + "}\n";
}

// A request for echo and its answer, whose text is `text`.
std::string echo_pair(int& seq, int id, const std::string& text) {
  std::string lines = record(
      seq, "to_server", "request",
      R"("id":)" + std::to_string(id) +
          R"(,"method":"tools/call","message":{"id":)" + std::to_string(id) +
          R"(,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"text":"hi"},"name":"echo"}})");
  lines += record(seq + 1, "to_agent", "response",
                  R"("id":)" + std::to_string(id) + R"(,"req_seq":)" + std::to_string(seq) +
                      R"(,"message":{"id":)" + std::to_string(id) +
                      R"(,"jsonrpc":"2.0","result":{"content":[{"text":")" + text +
                      R"(","type":"text"}]}})");
  seq += 2;
  return lines;
}

TEST(ReplayAnswersTest, LikeAnswersAreKeptOnceAndGivenInRecordedOrder) {
  // 3000 calls alike, answered "first" a thousand times, "second" a
  // thousand, then "first" again; one answer in the middle is larger than
  // the blocks the book keeps its texts in.
  std::string trace =
      R"({"seq":1,"ts":"2026-12-16T10:00:00.000000000+00:00","run":"0a1b2c3d","kind":"start","argv":["srv"],"version":"1.0.0"})" "\n";
  int seq = 2;
  const std::string big(600 * 1024, 'b');
  for (int i = 0; i < 3000; ++i) {
    trace += echo_pair(seq, i, i < 1000 || i >= 2000 ? "first" : i == 1500 ? big : "second");
  }
  testing::TempDir dir;
  const std::string path = dir.file("trace.jsonl");
  testing::write_file(path, trace);
  std::unique_ptr<ReplayTraceReader> reader;
  ASSERT_TRUE(ReplayTraceReader::open(path, "last", reader).ok());
  AnswerBook book({}, TraceFlow::kToServer, /*with_messages_around=*/true);
  ASSERT_TRUE(book.read(*reader).ok());
  EXPECT_EQ(book.table().recorded(), 3000u);
  EXPECT_EQ(book.table().distinct(), 1u);
  EXPECT_EQ(book.distinct_answers(), 3u);

  const RequestKey key = request_key(
      *read_value(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})"),
      {});
  for (int i = 0; i < 3000; ++i) {
    const std::optional<uint32_t> answer = book.table().take(key.key);
    ASSERT_TRUE(answer) << i;
    std::string out;
    book.write_answer(*answer, "\"live-" + std::to_string(i) + "\"", out);
    const std::string text = i < 1000 || i >= 2000 ? "first" : i == 1500 ? big : "second";
    ASSERT_EQ(out, R"({"id":"live-)" + std::to_string(i) +
                       R"(","jsonrpc":"2.0","result":{"content":[{"text":")" + text +
                       "\",\"type\":\"text\"}]}}\n")
        << i;
  }
  EXPECT_FALSE(book.table().take(key.key));
}

}  // namespace
}  // namespace kmi
