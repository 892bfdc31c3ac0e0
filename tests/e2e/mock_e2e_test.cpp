// The built program's `mock` subcommand over real pipes: request lines in,
// exact response lines out, nothing on standard error. Each kind of answer
// and the line framing are checked in process on serve_mock; here the whole
// table goes through the program once.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/mock_answers.hpp"
#include "support/run_program.hpp"

namespace kmi {
namespace {

using testing::run_program;
using testing::RunOptions;
using testing::RunResult;
using testing::MockAnswerCase;

RunResult run_mock(std::string input, bool stdout_reader_gone = false) {
  RunOptions options;
  options.stdin_bytes = std::move(input);
  options.stdout_reader_gone = stdout_reader_gone;
  return run_program({"mock"}, options);
}

void expect_clean_exit(const RunResult& result) {
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.signal, 0);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.err, "");
}

TEST(MockE2eTest, AnswersEveryLineInOrderInOneRun) {
  std::string input, expected;
  for (const MockAnswerCase& c : testing::mock_answer_cases()) {
    input += c.input + "\n";
    expected += c.expected + "\n";
  }
  const RunResult result = run_mock(input);
  EXPECT_EQ(result.out, expected);
  expect_clean_exit(result);
}

TEST(MockE2eTest, CrLfLinesAndALastLineWithoutLineFeed) {
  const RunResult result = run_mock(R"({"id":1,"method":"tools/list"})" "\r\n" R"({"id":2,"method":"nope"})");
  EXPECT_EQ(result.out, testing::mock_result_line("1", testing::kMockToolsListResult) + "\n" +
                            R"({"error":{"code":-32601,"message":"Method not found"},"id":2,"jsonrpc":"2.0"})" "\n");
  expect_clean_exit(result);
}

TEST(MockE2eTest, ClosedStandardOutputIsAnError) {
  for (const std::string& input : {std::string(R"({"id":1,"method":"tools/list"})"), std::string()}) {
    SCOPED_TRACE(input.empty() ? "parse error answer" : "tools/list answer");
    const RunResult result = run_mock(input + "\n", /*stdout_reader_gone=*/true);
    EXPECT_TRUE(testing::is_os_error_line(result.err, "Error: ", testing::kBrokenPipe, "\n"))
        << result.err;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.signal, 0);
  }
}

TEST(MockE2eTest, ClosedStandardOutputIsHarmlessWithNothingToAnswer) {
  const RunResult result = run_mock("", /*stdout_reader_gone=*/true);
  expect_clean_exit(result);
}

}  // namespace
}  // namespace kmi
