// The built program's self-test, `test` and no arguments: the lines it prints
// and their order.

#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.hpp"
#include "support/run_program.hpp"

namespace kmi {
namespace {

using testing::RunOptions;
using testing::RunResult;
using testing::run_program;
using testing::split_lines;
using testing::StartsWithPlainBanner;

// Runs the built program's self-test and compares what it prints, line by line where the text is
// fixed and by pattern where a duration or a timestamp changes from run to run. One shared check
// serves both ways of starting it, by `test` and without arguments. The other tests change the
// surroundings, with a terminal in place of a pipe or with colour variables set, and look at the
// parts this affects. All start from plain_output(), so the caller's own colour settings have no
// influence.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

RunOptions plain_output() {
  RunOptions options;
  // Any of these three in the environment of whoever runs the tests could change the colours and
  // with them the exact text.
  options.unset_env = {"CLICOLOR_FORCE", "NO_COLOR", "CLICOLOR"};
  options.timeout = std::chrono::milliseconds(60000);
  return options;
}

// The ASSERT checks here leave this helper alone, not the test that calls it, so a test should do
// nothing after the call that relies on them.
void expect_self_test_output(const RunResult& result) {
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out.find('\x1b'), std::string::npos);  // a pipe gets no colours

  const std::vector<std::string> lines = split_lines(result.out);
  // Guards the fixed indexes below, which go up to 18.
  ASSERT_EQ(lines.size(), 19u) << result.out;
  const std::string rule = repeat("═", 80);
  EXPECT_THAT(result.out, StartsWithPlainBanner());
  EXPECT_EQ(lines[4], "  [*] Initializing Lock-Free MCP Ring Buffer & Merkle Chronicle...");
  // The duration and its unit depend on the machine, so they are matched by shape alone.
  EXPECT_TRUE(std::regex_match(lines[5], std::regex(R"(  \[\+\] Processed 10,000 MCP frames in \d+\.\d\d(s|ms|µs|ns))")))
      << lines[5];
  // The hash is a constant, so whatever goes into the block must be the same in every run.
  EXPECT_EQ(lines[6], "  [+] Merkle Block #1 Hash: 763cfc01fc4aad4e032d0d752691fe8c6e279e71ae59f9450949425a3e8d66f6");
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[8], "─── 📊 LIVE PROTOCOL TELEMETRY ───");
  EXPECT_EQ(lines[9], "  Total Interceptions: 10000  |  Errors: 1  |  Avg Latency: 0.144 ms");
  EXPECT_EQ(lines[10], "");
  EXPECT_EQ(lines[11], "─── 🔍 RECENT MCP FRAMES & TOOL CALLS ───");
  const char* const kFrames[][2] = {{"write_file", "169"},
                                    {"query_database", "168"},
                                    {"execute_command", "167"},
                                    {"read_file", "166"},
                                    {"write_file", "165"}};
  for (size_t i = 0; i < 5; ++i) {
    const std::regex frame_line(std::string(R"(   ✅ OK  \[)") + testing::kUtcTimestampPattern + R"(\] )" +
                                kFrames[i][0] + " \\(" + kFrames[i][1] + " µs\\)");
    EXPECT_TRUE(std::regex_match(lines[12 + i], frame_line)) << lines[12 + i];
  }
  EXPECT_EQ(lines[17], rule);
  EXPECT_EQ(lines[18], "  [+] Self-Test Completed: 100% Operational & Verified!");
}

TEST(SelfTestE2eTest, TestCommand) { expect_self_test_output(run_program({"test"}, plain_output())); }

TEST(SelfTestE2eTest, NoArgumentsRunsTheSelfTest) { expect_self_test_output(run_program({}, plain_output())); }

// On a terminal the program's text arrives as the UTF-8 it is, whatever the
// terminal's own code page (a Windows console shows bytes in its code page,
// so text is handed to it as UTF-16). `script` gives the program a terminal.
TEST(SelfTestE2eTest, OnATerminalTheTextArrivesAsUtf8) {
  RunOptions options = plain_output();
  options.extra_env = {"NO_COLOR=1"};
  // script hands this to a shell, so the quotes keep a path with spaces in one piece.
  const std::string command = "'" + std::string(testing::program_path()) + "' test";
  // -e makes script return the command's own exit status, and /dev/null takes the typescript file
  // it would otherwise leave behind.
  const RunResult result = testing::run({"script", "-qec", command, "/dev/null"}, options);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 0) << result.err;
  // Pieces within one line each, as a terminal may redraw between lines.
  for (const std::string text : {repeat("═", 20), std::string("⚡"), std::string("(169 µs)")}) {
    EXPECT_NE(result.out.find(text), std::string::npos) << text << "\n" << result.out;
  }
}

TEST(SelfTestE2eTest, ForcedColours) {
  RunOptions options = plain_output();
  // plain_output() lists this variable as unset, so extra_env has to win over unset_env.
  options.extra_env = {"CLICOLOR_FORCE=1"};
  const RunResult result = run_program({"test"}, options);
  EXPECT_EQ(result.status, 0);
  const std::vector<std::string> lines = split_lines(result.out);
  ASSERT_EQ(lines.size(), 19u) << result.out;
  EXPECT_EQ(lines[0], "\x1b[1;36m" + repeat("═", 80) + "\x1b[0m");
  EXPECT_EQ(lines[4], "  [*] Initializing Lock-Free MCP Ring Buffer & Merkle Chronicle...");
  // The totals are coloured and their labels are not, so the escape codes sit inside the line.
  EXPECT_EQ(lines[9],
            "  Total Interceptions: \x1b[1;32m10000\x1b[0m  |  Errors: \x1b[1;31m1\x1b[0m  |  Avg Latency: 0.144 ms");
}

TEST(SelfTestE2eTest, ForceWinsOverNoColor) {
  RunOptions options = plain_output();
  // Two variables ask for no colours and one forces them; the value "yes" shows that forcing does
  // not need a 1.
  options.extra_env = {"NO_COLOR=1", "CLICOLOR=0", "CLICOLOR_FORCE=yes"};
  const RunResult result = run_program({"test"}, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("\x1b[1;36m"), std::string::npos);
}

}  // namespace
}  // namespace kmi
