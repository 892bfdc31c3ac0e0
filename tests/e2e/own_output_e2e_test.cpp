// The program's own text, end to end: what it writes that could not be
// written is an error, words from outside never reach the terminal raw, and
// standard streams closed at start-up cannot capture later descriptors.
// Also the mock's answers to lines that once ended its session.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/mock_answers.hpp"
#include "support/run_program.hpp"

namespace kmi {
namespace {

using testing::RunOptions;
using testing::RunResult;
using testing::program_path;
using testing::run;
using testing::run_program;

RunOptions plain(std::string input = "") {
  RunOptions options;
  options.stdin_bytes = std::move(input);
  options.extra_env = {"NO_COLOR=1"};
  return options;
}

TEST(OwnOutputE2eTest, FailedWritesOfOurOwnTextAreErrors) {
  struct Case {
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {{{"test"}}, {{"--help"}}, {{"--version"}}, {{"mock", "--help"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    RunOptions options = plain();
    options.stdout_reader_gone = true;
    const RunResult result = run_program(c.args, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(testing::is_os_error_line(result.err, "Error: ", testing::kBrokenPipe, "\n"))
        << result.err;
  }
}

// Closed at start, a standard stream is opened on /dev/null: the self-test
// writes into it without failing, and nothing lands where it should not.
TEST(OwnOutputE2eTest, ClosedStandardStreamsAtStartUp) {
  struct Case {
    const char* name;
    std::string redirections;  // for the shell that starts the program
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {"no standard output", "1>&-", {"test"}, 0},
      {"no standard input, output or error", "0<&- 1>&- 2>&-", {"test"}, 0},
      {"no standard input: the mock sees an empty input", "0<&-", {"mock"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string command = "exec " + c.redirections + " \"$0\"";
    for (size_t i = 0; i < c.args.size(); ++i) command += " \"$" + std::to_string(i + 1) + "\"";
    std::vector<std::string> argv = {"sh", "-c", command, program_path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult result = run(argv, plain());
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.err, "");
  }
}

TEST(OwnOutputE2eTest, WordsFromOutsideAreShownEscaped) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string expected_fragment;  // in standard error or output
  };
  const std::vector<Case> cases = {
      {"a usage error quoting a word", {"\x1b[2J\x1b]0;pwned\a"},
       "error: unrecognized subcommand '\\u{1b}[2J\\u{1b}]0;pwned\\u{7}'"},
      {"the command in the launch line", {"inspect", "kmi-\x1b[2J-missing"},
       "  [*] Launching Child MCP Server: kmi-\\u{1b}[2J-missing []\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult result = run_program(c.args, plain());
    const std::string all = result.out + result.err;
    EXPECT_NE(all.find(c.expected_fragment), std::string::npos) << all;
    EXPECT_EQ(all.find('\x1b'), std::string::npos) << all;
  }
}

// Lines that once ended the mock's session: each gets its answer, or none
// for a notification, and the session goes on to the last request.
TEST(MockSessionE2eTest, EveryLineIsAnsweredAndTheSessionGoesOn) {
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const std::string answer = testing::mock_result_line("1", testing::kMockToolsListResult);
  const std::string parse_error = testing::kMockParseError;
  const std::string over_long =
      R"({"error":{"code":-32600,"message":"Invalid Request: line longer than 16777216 bytes"},"id":null,"jsonrpc":"2.0"})";
  struct Case {
    const char* name;
    std::string line;
    std::string expected;  // the answer line, or nothing
  };
  std::string random_bytes;
  for (int i = 0; i < 4096; ++i) random_bytes += static_cast<char>((i * 7919 + 13) % 256);
  std::string huge = R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":")";
  huge.append((16u << 20) + 1, 'x');
  huge += "\"}";
  const std::vector<Case> cases = {
      {"a line that is not UTF-8", "{\"id\":9,\"method\":\"\xff\"}", parse_error + "\n"},
      {"random bytes", random_bytes, ""},  // as many parse errors as it has lines
      {"a notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"a line longer than 16 MiB", huge, over_long + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult result = run_program({"mock"}, plain(c.line + "\n" + list + "\n"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    ASSERT_GE(result.out.size(), answer.size() + 1);
    EXPECT_TRUE(result.out.ends_with(answer + "\n")) << result.out.substr(0, 300);
    if (!c.expected.empty() || std::string(c.name) == "a notification") {
      EXPECT_EQ(result.out, c.expected + answer + "\n");
    }
  }
}

}  // namespace
}  // namespace kmi
