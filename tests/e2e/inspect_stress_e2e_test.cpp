// A long, mixed stream through `inspect` to a child that echoes it: every
// line must come back complete and in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>

#include "support/program_session.hpp"
#include "support/run_program.hpp"

namespace kmi {
namespace {

constexpr size_t kLines = 200000;
constexpr size_t kLongEvery = 660;           // about 300 long lines
constexpr size_t kLongest = 4u << 20;        // 4 MiB
constexpr size_t kShortestLong = 8u << 10;   // 8 KiB

// Line i of the stream, without its terminator. Deterministic, so that the
// reader can rebuild what it expects instead of keeping what was sent.
std::string stream_line(size_t i) {
  if (i % kLongEvery == 17) {
    const size_t n = i / kLongEvery;
    // Log-uniform between 8 KiB and 4 MiB, every tenth at the full 4 MiB.
    const double f = static_cast<double>((n * 37) % 100) / 99.0;
    size_t length = n % 10 == 0 ? kLongest
                                : static_cast<size_t>(kShortestLong *
                                                      std::pow(double(kLongest) / kShortestLong, f));
    const bool tool_call = n % 7 == 3;
    std::string line = tool_call ? R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                                       R"(,"method":"tools/call","params":{"name":"write_file","arguments":{"text":")"
                                 : std::string("long ") + std::to_string(i) + " ";
    const std::string tail = tool_call ? R"("}}})" : "";
    const std::string unit = "héllo wörld ⚡ 日本語 📊 rm -rf ../ ";  // no byte is '\n', '"' or '\\'
    length = std::max(length, line.size() + tail.size());
    while (line.size() + unit.size() + tail.size() <= length) line += unit;
    while (line.size() + tail.size() < length) line += 'x';
    return line + tail;
  }
  switch (i % 5) {
    case 0:
      return R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"/tmp/ünï/)" +
             std::to_string(i) + R"("}}})";
    case 1: return "plain text " + std::to_string(i) + " — ✓ Ωμέγα 🎉";
    case 2: return i % 10 == 2 ? "" : "inner\rreturn " + std::to_string(i);
    case 3: return R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"n":)" +
                   std::to_string(i) + "}}";
    default: return std::to_string(i);
  }
}

// Every third line is sent with a carriage return before its line feed; the
// echo comes back with a bare line feed either way.
bool sent_with_crlf(size_t i) { return i % 3 == 0; }

uint64_t fnv1a(std::string_view bytes) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

TEST(InspectStressE2eTest, TwoHundredThousandLinesComeBackCompleteAndInOrder) {
  testing::ProgramSession session(
      {testing::program_path(), "inspect", testing::scripted_child_path(), "echo"}, {"NO_COLOR=1"});
  const auto timeout = std::chrono::milliseconds(600000);

  bool written = true;
  std::thread writer([&] {
    std::string batch;
    for (size_t i = 0; i < kLines; ++i) {
      batch += stream_line(i);
      batch += sent_with_crlf(i) ? "\r\n" : "\n";
      if (batch.size() >= (1u << 20) || i + 1 == kLines) {
        if (!session.write(batch, timeout)) {
          written = false;
          break;
        }
        batch.clear();
      }
    }
    session.close_input();
  });

  // The banner and launch line come first.
  std::optional<std::string> line;
  do {
    line = session.read_line(timeout);
  } while (line && line->rfind("  [*] Launching Child MCP Server: ", 0) != 0);
  ASSERT_TRUE(line.has_value());

  size_t received = 0;
  size_t received_bytes = 0;
  size_t longest = 0;
  std::string mismatch;
  while ((line = session.read_line(timeout))) {
    if (mismatch.empty()) {
      const std::string expected = received < kLines ? stream_line(received) : "<none>";
      if (line->size() != expected.size() || fnv1a(*line) != fnv1a(expected)) {
        mismatch = "line " + std::to_string(received) + ": got " + std::to_string(line->size()) +
                   " bytes, expected " + std::to_string(expected.size());
      }
    }
    received_bytes += line->size();
    longest = std::max(longest, line->size());
    ++received;
  }
  writer.join();

  EXPECT_TRUE(written);
  EXPECT_EQ(mismatch, "");
  EXPECT_EQ(received, kLines);
  EXPECT_EQ(longest, kLongest);
  EXPECT_EQ(session.wait(), 0);
  RecordProperty("bytes_echoed", std::to_string(received_bytes));
}

}  // namespace
}  // namespace kmi
