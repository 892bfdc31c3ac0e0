// The mock server's loop served in-process over pipes: the answer to every
// kind of line, line framing, the frames it records for what it answers, and
// how it ends.

#include "commands/mock_server.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/mock_answers.hpp"
#include "support/test_pipe.hpp"

#include "platform/handle.hpp"
#include "platform/os.hpp"
#include "platform/stream.hpp"
#include "json/protocol.hpp"

namespace kmi {
namespace {

using Pipe = testing::TestPipe;

using Clock = std::chrono::steady_clock;

std::string read_everything(NativeHandle handle) {
  std::string all;
  EXPECT_TRUE(read_to_end(handle, all, Clock::now() + std::chrono::seconds(30)));
  return all;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

struct Served {
  Status status = Status::success();
  std::vector<std::string> responses;
};

// Serves `input`, fed and drained by threads of their own so that it may be
// of any size, and returns the output whole.
std::string serve_text(const std::string& input, FrameRingBuffer& ring, Status& status,
                       size_t max_line = kMaxLineBytes) {
  Pipe in, out;
  std::thread feeder([&] {
    EXPECT_TRUE(write_all(in.write_end.get(), input).ok());
    in.write_end.reset();
  });
  std::thread server([&] {
    status = serve_mock(in.read_end.get(), out.write_end.get(), ring, max_line);
    out.write_end.reset();
  });
  const std::string output = read_everything(out.read_end.get());
  server.join();
  feeder.join();
  return output;
}

// Serves `input` and collects the answers.
Served serve(const std::string& input, FrameRingBuffer& ring) {
  Served served;
  served.responses = lines_of(serve_text(input, ring, served.status));
  return served;
}

void expect_answers(const std::string& input, const std::string& expected) {
  FrameRingBuffer ring;
  Status status = Status::failure("not run");
  const std::string output = serve_text(input, ring, status);
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(output.size(), expected.size());
  EXPECT_TRUE(output == expected) << output.substr(0, 2000);
}

TEST(MockServerTest, AnswersEachLine) {
  for (const testing::MockAnswerCase& c : testing::mock_answer_cases()) {
    SCOPED_TRACE(c.name);
    expect_answers(c.input + "\n", c.expected + "\n");
  }
}

TEST(MockServerTest, LineFraming) {
  using testing::kMockParseError;
  const std::string list = R"({"id":1,"method":"tools/list"})";
  const std::string init = R"({"id":2,"method":"initialize"})";
  const std::string list_answer = testing::mock_result_line("1", testing::kMockToolsListResult) + "\n";
  const std::string init_answer = testing::mock_result_line("2", testing::kMockInitializeResult) + "\n";
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty input", "", ""},
      {"CR LF", list + "\r\n" + init + "\r\n", list_answer + init_answer},
      {"last line without a line feed", list + "\n" + init, list_answer + init_answer},
      {"last line of CR alone", list + "\n\r", list_answer + kMockParseError + "\n"},
      {"empty lines between requests", "\n" + list + "\n\n", kMockParseError + "\n" + list_answer + kMockParseError + "\n"},
      // A line that is not UTF-8 is not JSON: answered, and the input goes on.
      {"invalid UTF-8 in a string", list + "\n{\"id\":9,\"method\":\"\xFF\"}\n" + init + "\n",
       list_answer + kMockParseError + "\n" + init_answer},
      {"invalid UTF-8 outside any string", list + "\n\xC0\xAF\n" + init + "\n",
       list_answer + kMockParseError + "\n" + init_answer},
      {"invalid UTF-8 at once", "\xFE\n" + init + "\n", kMockParseError + "\n" + init_answer},
      // Notifications get no answer, whatever their method.
      {"notifications are not answered",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
       R"({"jsonrpc":"2.0","method":"initialize","params":{}})" "\n" + list + "\n",
       list_answer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_answers(c.input, c.expected);
  }
}

// A line past the ceiling is answered once, at its end, with id null, and
// never held; the lines around it are answered as usual.
TEST(MockServerTest, OverLongLinesAreAnsweredAndDiscarded) {
  const std::string list = R"({"id":1,"method":"tools/list"})";
  const std::string list_answer = testing::mock_result_line("1", testing::kMockToolsListResult) + "\n";
  const std::string over_long =
      R"({"error":{"code":-32600,"message":"Invalid Request: line longer than 16777216 bytes"},"id":null,"jsonrpc":"2.0"})"
      "\n";
  constexpr size_t kLimit = 100;
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"at the limit", list + std::string(kLimit - list.size(), ' ') + "\n", list_answer},
      {"one past the limit", std::string(kLimit + 1, 'x') + "\n" + list + "\n", over_long + list_answer},
      {"far past, over many reads", std::string(1 << 20, 'x') + "\r\n" + list + "\n",
       over_long + list_answer},
      {"past the limit at the end of the input", list + "\n" + std::string(kLimit * 3, 'x'),
       list_answer + over_long},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameRingBuffer ring;
    Status status = Status::failure("not run");
    EXPECT_EQ(serve_text(c.input, ring, status, kLimit), c.expected);
    EXPECT_TRUE(status.ok());
  }
}

TEST(MockServerTest, ManyRequestsLongerThanAnyBuffer) {
  using testing::mock_execute_text;
  using testing::mock_result_line;
  using testing::mock_text_result;
  std::string input, expected;
  for (int i = 0; i < 2000; ++i) {
    input += R"({"id":)" + std::to_string(i) + R"(,"method":"tools/call","params":{"name":"execute_command","arguments":{"cmd":")" +
             std::string(i % 300, 'x') + "\"}}}\n";
    expected += mock_result_line(std::to_string(i), mock_text_result(mock_execute_text(std::string(i % 300, 'x')))) + "\n";
  }
  const std::string long_path(200000, 'p');
  input += testing::mock_call("\"long\"", R"({"name":"read_file","arguments":{"path":")" + long_path + "\"}}") + "\n";
  expected += mock_result_line("\"long\"", mock_text_result(testing::mock_read_file_text(long_path))) + "\n";
  expect_answers(input, expected);
}

// A burst arrives in big reads: the answers come out in order, each as the
// line alone would get it, with nothing for a notification.
TEST(MockServerTest, ABurstIsAnsweredInOrder) {
  const std::vector<std::string> kinds = {
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"/a"}}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      "not json",
      R"({"jsonrpc":"2.0","id":"x","method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":2,"method":"nope"})",
  };
  std::vector<std::string> alone;
  for (const std::string& line : kinds) {
    FrameRingBuffer ring;
    Status status = Status::success();
    alone.push_back(serve_text(line + "\n", ring, status));
  }
  std::string input, expected;
  for (size_t i = 0; i < 3000; ++i) {
    input += kinds[i % 7 % kinds.size()] + "\n";
    expected += alone[i % 7 % kinds.size()];
  }
  expect_answers(input, expected);
}

JsonValue parsed(const std::string& text) {
  std::optional<JsonValue> value = read_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(JsonValue());
}

// `text` matches `form`, where '9' stands for a
// decimal digit, 'F' for an upper-case hexadecimal digit and anything else
// for itself.
bool matches_form(std::string_view text, std::string_view form) {
  if (text.size() != form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    if (form[i] == '9' ? !digit : form[i] == 'F' ? !(digit || (c >= 'A' && c <= 'F')) : c != form[i])
      return false;
  }
  return true;
}

// "MOCK-" and an upper-case version-4 UUID.
bool is_mock_frame_id(std::string_view id) {
  return matches_form(id, "MOCK-FFFFFFFF-FFFF-4FFF-FFFF-FFFFFFFFFFFF") &&
         std::string_view("89AB").find(id[24]) != std::string_view::npos;
}

// RFC 3339 in UTC with 0, 3, 6 or 9 digits of fraction.
bool is_frame_timestamp(std::string_view text) {
  for (std::string_view form : {"9999-99-99T99:99:99+00:00", "9999-99-99T99:99:99.999+00:00",
                                "9999-99-99T99:99:99.999999+00:00", "9999-99-99T99:99:99.999999999+00:00"})
    if (matches_form(text, form)) return true;
  return false;
}

struct ExpectedFrame {
  std::string method;
  std::string params;  // compact, as sent; empty when absent
  bool is_error;
};

TEST(MockServerTest, RecordsOneFramePerAnsweredRequest) {
  const std::vector<std::string> requests = {
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{}}})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
      "",
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"execute_command","arguments":{"cmd":"ls"}}})",
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nope"}})",
      "{} {}",
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call"})",
      R"({"jsonrpc":"2.0","id":6,"method":"prompts/list","params":{"z":1,"a":[true]}})",
      "[1,2]",
      R"({"id":7,"method":"Tools/List","params":"text"})",
  };
  const std::vector<ExpectedFrame> expected = {
      {"initialize", R"({"capabilities":{}})", false},
      {"tools/list", "", false},
      {"tools/call:execute_command", R"({"name":"execute_command","arguments":{"cmd":"ls"}})", false},
      {"tools/call:nope", R"({"name":"nope"})", false},
      {"tools/call:unknown_tool", "", false},
      {"prompts/list", R"({"z":1,"a":[true]})", true},
      {"", "", true},
      {"Tools/List", R"("text")", true},
  };
  std::string input;
  for (const std::string& request : requests) input += request + "\n";

  FrameRingBuffer ring;
  const Served served = serve(input, ring);
  ASSERT_TRUE(served.status.ok()) << served.status.message();
  ASSERT_EQ(served.responses.size(), requests.size());

  // Two of the lines were parse errors: no frame for them.
  EXPECT_EQ(ring.total_interceptions(), expected.size());
  EXPECT_EQ(ring.error_count(), 3u);

  std::vector<McpFrame> frames = ring.recent(FrameRingBuffer::kCapacity);
  ASSERT_EQ(frames.size(), expected.size());
  std::reverse(frames.begin(), frames.end());  // oldest first, like the requests

  // The responses to the lines that were answered, in order.
  std::vector<std::string> answered;
  for (size_t i = 0; i < requests.size(); ++i)
    if (requests[i] != "" && requests[i] != "{} {}") answered.push_back(served.responses[i]);

  std::set<std::string> ids;
  uint64_t latency_sum = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const McpFrame& frame = frames[i];
    SCOPED_TRACE(expected[i].method);
    EXPECT_EQ(frame.method, expected[i].method);
    EXPECT_EQ(frame.is_error, expected[i].is_error);
    EXPECT_EQ(frame.params, expected[i].params);
    ASSERT_TRUE(frame.result.has_value());
    EXPECT_EQ(write_compact(*frame.result), answered[i]);  // the whole response, as written
    EXPECT_TRUE(frame.security_alerts.empty());
    EXPECT_TRUE(is_mock_frame_id(frame.id)) << frame.id;
    EXPECT_TRUE(is_frame_timestamp(frame.timestamp)) << frame.timestamp;
    ids.insert(frame.id);
    latency_sum += frame.latency_us;
  }
  EXPECT_EQ(ids.size(), frames.size());
  EXPECT_EQ(ring.total_latency_us(), latency_sum);
}

TEST(MockServerTest, RecycledFramesRecordTheirOwnAnswers) {
  // More requests than the ring holds, their kinds in a cycle of seven, so
  // that once the ring has gone round every frame is refilled from one that
  // recorded another kind of answer (1024 is not a multiple of 7): other
  // ids, other result shapes, a text far longer or shorter than before.
  struct Kind {
    std::string method;  // the frame's label
    std::string id;
    std::string params;  // compact, as sent; "" for none
    bool is_error;
  };
  const std::string long_path(70000, 'p');
  const std::vector<Kind> kinds = {
      {"tools/call:read_file", "1", R"({"name":"read_file","arguments":{"path":")" + long_path + "\"}}", false},
      {"tools/call:execute_command", R"("text \"id\"")", R"({"name":"execute_command","arguments":{"cmd":"ls\n\"x\""}})", false},
      {"tools/call:query_database", R"({"a":-2,"b":[1,{"c":null}]})", R"({"name":"query_database"})", false},
      {"tools/call:nope", "4", R"({"name":"nope","arguments":[]})", false},
      {"initialize", "5", "", false},
      {"tools/list", "null", "{}", false},
      {"prompts/list", "[7]", "[1,2]", true},
  };
  auto request_line = [&](const Kind& kind) {
    const std::string method = kind.method.substr(0, kind.method.find(':'));
    std::string line = R"({"id":)" + kind.id + R"(,"method":")" + method + "\"";
    if (!kind.params.empty()) line += R"(,"params":)" + kind.params;
    return line + "}";
  };
  // A frame keeps at most kMaxFrameParamsBytes of them (all ASCII here).
  auto recorded_params = [](const std::string& params) {
    if (params.size() <= kMaxFrameParamsBytes) return params;
    return params.substr(0, kMaxFrameParamsBytes) + "\xE2\x80\xA6[truncated " +
           std::to_string(params.size() - kMaxFrameParamsBytes) + " bytes]";
  };
  const size_t count = FrameRingBuffer::kCapacity + 200;
  std::string input;
  for (size_t i = 0; i < count; ++i) input += request_line(kinds[i % kinds.size()]) + "\n";

  FrameRingBuffer ring;
  const Served served = serve(input, ring);
  ASSERT_TRUE(served.status.ok()) << served.status.message();
  ASSERT_EQ(served.responses.size(), count);
  std::vector<McpFrame> frames = ring.recent(FrameRingBuffer::kCapacity);
  ASSERT_EQ(frames.size(), FrameRingBuffer::kCapacity);
  std::reverse(frames.begin(), frames.end());  // oldest first
  for (size_t k = 0; k < frames.size(); ++k) {
    const size_t i = count - frames.size() + k;
    const Kind& kind = kinds[i % kinds.size()];
    SCOPED_TRACE("request " + std::to_string(i) + ", " + kind.method);
    EXPECT_EQ(frames[k].method, kind.method);
    EXPECT_EQ(frames[k].is_error, kind.is_error);
    EXPECT_TRUE(frames[k].params == recorded_params(kind.params));
    ASSERT_TRUE(frames[k].result.has_value());
    EXPECT_TRUE(write_compact(*frames[k].result) == served.responses[i]);
    EXPECT_TRUE(frames[k].security_alerts.empty());
  }
}

TEST(MockServerTest, FrameIsRecordedBeforeTheResponseIsWritten) {
  // With nobody reading the output, the write fails; the frame must already
  // be in the ring by then.
  ignore_broken_pipe_signal();
  Pipe in, out;
  write_all(in.write_end.get(), R"({"id":1,"method":"tools/list"})" "\n");
  in.write_end.reset();
  out.read_end.reset();
  FrameRingBuffer ring;
  const Status status = serve_mock(in.read_end.get(), out.write_end.get(), ring);
  EXPECT_EQ(status.os_code(), EPIPE);
  EXPECT_EQ(ring.total_interceptions(), 1u);
  ASSERT_EQ(ring.recent(1).size(), 1u);
  EXPECT_EQ(ring.recent(1)[0].method, "tools/list");
}

// Reads one line from `handle`, waiting at most a generous while; empty
// when nothing came. The server writes each answer whole, so the line is
// never followed by part of the next one here.
std::string read_line_waiting(NativeHandle handle) {
  std::string line;
  const Deadline deadline = Clock::now() + std::chrono::seconds(30);
  while (line.empty() || line.back() != '\n')
    if (read_some_until(handle, line, deadline) != ReadResult::kData) return "";
  line.pop_back();
  return line;
}

TEST(MockServerTest, AnswersArriveBeforeTheServerWaitsForMoreInput) {
  // The peer keeps its side open and waits for each answer before sending
  // more, as an MCP client does; half a line must not hold an answer back.
  Pipe in, out;
  FrameRingBuffer ring;
  Status status = Status::failure("not run");
  std::thread server([&] { status = serve_mock(in.read_end.get(), out.write_end.get(), ring); });

  write_all(in.write_end.get(), R"({"id":1,"method":"initialize"})" "\n");
  EXPECT_EQ(parsed(read_line_waiting(out.read_end.get()))["id"], 1);
  write_all(in.write_end.get(), R"({"id":2,"method":"tools/list"})" "\n" R"({"id":3,"meth)");
  EXPECT_EQ(parsed(read_line_waiting(out.read_end.get()))["id"], 2);
  write_all(in.write_end.get(), R"(od":"tools/list"})" "\n");
  EXPECT_EQ(parsed(read_line_waiting(out.read_end.get()))["id"], 3);

  in.write_end.reset();
  server.join();
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(ring.total_interceptions(), 3u);
}

TEST(MockServerTest, ParseErrorWriteFailureIsReported) {
  ignore_broken_pipe_signal();
  Pipe in, out;
  write_all(in.write_end.get(), "not json\n");
  in.write_end.reset();
  out.read_end.reset();
  FrameRingBuffer ring;
  EXPECT_EQ(serve_mock(in.read_end.get(), out.write_end.get(), ring).os_code(), EPIPE);
  EXPECT_EQ(ring.total_interceptions(), 0u);
}

TEST(MockServerTest, InvalidUtf8IsAParseErrorAndReadErrorsEndQuietly) {
  FrameRingBuffer ring;
  const Served served = serve("{\"id\":1,\"method\":\"initialize\"}\n\xFF\n{\"id\":2,\"method\":\"initialize\"}\n", ring);
  EXPECT_TRUE(served.status.ok());
  ASSERT_EQ(served.responses.size(), 3u);
  EXPECT_EQ(served.responses[1], testing::kMockParseError);
  EXPECT_EQ(ring.total_interceptions(), 2u);

  // Reading from a descriptor open only for writing fails at once.
  Pipe out;
  UniqueHandle write_only(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  EXPECT_TRUE(serve_mock(write_only.get(), out.write_end.get(), ring).ok());
  EXPECT_EQ(ring.total_interceptions(), 2u);
}

}  // namespace
}  // namespace kmi
