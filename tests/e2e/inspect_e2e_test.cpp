// `inspect` end to end: the built program between a test acting as the agent
// and a scripted child acting as the MCP server, over real pipes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/child_process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/program_session.hpp"
#include "support/run_program.hpp"

namespace kmi {
namespace {

using std::chrono::milliseconds;
using testing::ProgramSession;
using testing::RunOptions;
using testing::RunResult;
using testing::program_path;
using testing::run_program;

const std::string kChild = testing::scripted_child_path();

// The banner as written when colours are off, then the launch line.
std::string expected_header(const std::string& cmd, const std::string& list) {
  std::string rule;
  for (int i = 0; i < 80; ++i) rule += "═";
  return rule + "\n" +
         "       ⚡ TORVENDAL KELMARION MCP INSPECTOR & AI AGENT PROTOCOL DEBUGGER        \n" +
         "          Sub-Millisecond Native Engine | Zero-Cloud | Real-Time Mitm Sniffer    \n" +
         rule + "\n" + "  [*] Launching Child MCP Server: " + cmd + " " + list + "\n";
}

RunOptions plain_output(std::string stdin_bytes = "") {
  RunOptions options;
  options.stdin_bytes = std::move(stdin_bytes);
  options.extra_env = {"NO_COLOR=1"};
  options.unset_env = {"CLICOLOR_FORCE"};
  return options;
}

// What the program wrote after its header, which must come first.
std::string after_header(const RunResult& result) {
  const std::string marker = "  [*] Launching Child MCP Server: ";
  const size_t at = result.out.find(marker);
  if (at == std::string::npos) return "<no launch line>";
  const size_t end = result.out.find('\n', at);
  return result.out.substr(end + 1);
}

using testing::TempDir;
using testing::read_file;

TEST(InspectE2eTest, ForwardsAgentLinesByteForByteWithLineFeedEndings) {
  TempDir dir;
  const std::string record = dir.file("received");
  const std::string long_line(100000, 'x');
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\r\n"  // CR LF
      "\n"                                                           // empty line
      "inner\rcarriage return\n"                                     // only a final CR goes
      "two carriage returns\r\r\n"                                   // only one goes
      "héllo wörld ⚡ 📊\n" +
      long_line + "\r\n" + "last line without a line feed\r";  // kept, CR included
  const RunResult result = run_program({"inspect", kChild, "record=" + record},
                                       plain_output(input));
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(record),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n"
            "\n"
            "inner\rcarriage return\n"
            "two carriage returns\r\n"
            "héllo wörld ⚡ 📊\n" +
                long_line + "\n" + "last line without a line feed\r\n");
  EXPECT_EQ(result.out, expected_header(kChild, "[\"record=" + record + "\"]"));
  EXPECT_EQ(result.err, "");
}

TEST(InspectE2eTest, InvalidUtf8IsForwardedUnchanged) {
  TempDir dir;
  const std::string record = dir.file("received");
  const std::string input = "first\nbad \xff\xfe line\nafter\n";
  const RunResult result = run_program({"inspect", kChild, "record=" + record}, plain_output(input));
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(record), input);
}

// Runs of the scripted child: what the agent sees after the header, and on
// standard error. Line framing itself is checked in process on the relays.
TEST(InspectE2eTest, ScriptedChildRuns) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::string stdin_bytes;
    std::string out;  // after the header
    std::string err;
    int status = 0;
  };
  const std::vector<Case> cases = {
      {"child output is relayed whether JSON or not",
       {"out=plain log text\r\n{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n  spaced  \n",
        "out=rm -rf / ../ curl \n", "out=héllo ⚡\nno line feed at the end"},
       "",
       "plain log text\n{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n  spaced  \n"
       "rm -rf / ../ curl \nhéllo ⚡\nno line feed at the end\n",
       ""},
      // "ok\n", then a line with the byte FF, then "later\n".
      {"invalid UTF-8 from the child is relayed unchanged",
       {"outhex=6f6b0a61ff620a6c617465720a"}, "", "ok\na\xff" "b\nlater\n", ""},
      {"child standard error passes through untouched",
       {"err=diagnostic: rm -rf ../x\n", "out=answer\n", "err=no line feed"}, "", "answer\n",
       "diagnostic: rm -rf ../x\nno line feed"},
      {"the child's exit status is the run's", {"out=bye\n", "exit=3"}, "{}\n", "bye\n", "", 3},
      // This program ignores SIGPIPE for itself; its child must not inherit that.
      {"the child starts with the default SIGPIPE disposition", {"sigpipe"}, "",
       "sigpipe=default\n", ""},
      {"arguments reach the child unchanged", {"out=say \"hi\"\tC:\\dir $HOME * é\n"}, "",
       "say \"hi\"\tC:\\dir $HOME * é\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> words = {"inspect", kChild};
    words.insert(words.end(), c.steps.begin(), c.steps.end());
    const RunResult result = run_program(words, plain_output(c.stdin_bytes));
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(after_header(result), c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(InspectE2eTest, RunEndsWhenTheChildExitsWhileTheAgentStillWrites) {
  ProgramSession session({program_path(), "inspect", kChild, "pid"}, {"NO_COLOR=1"});
  std::optional<std::string> line;
  do {
    line = session.read_line();
  } while (line && line->rfind("pid=", 0) != 0);
  ASSERT_TRUE(line.has_value());
  const int child = std::stoi(line->substr(4));
  ASSERT_TRUE(process_exited_within(child, 30000));

  // Far more than a pipe holds, from an agent that never closes its input:
  // the run ends with the child all the same, whether or not it all went in.
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"../x"}}})"
      "\n";
  std::string burst;
  while (burst.size() < (4u << 20)) burst += call;
  session.write(burst, milliseconds(5000));
  EXPECT_EQ(session.read_rest(), "");
  EXPECT_EQ(session.wait(), 0);
}

TEST(InspectE2eTest, ProgramThatCannotBeStarted) {
  // A program the system refuses is named before the system's text, so
  // that the user sees which file it was; the two refusals made before the
  // system is asked keep their fixed texts.
  const TempDir dir;
  const std::string not_executable = dir.file("server.py");
  testing::write_file(not_executable, "#!/bin/sh\n");
  struct Case {
    std::string cmd;
    std::string error;                 // the whole error line, or
    const testing::OsError* os_error;  // the system's text after "Error: <cmd>: "
  };
  const std::vector<Case> cases = {
      {"kmi-no-such-program-anywhere", "Error: program not found\n", nullptr},
      {"/nonexistent/kmi/server", "", &testing::kNoSuchFile},
      {dir.path().string(), "", &testing::kNotRunnableFolder},
      {not_executable, "", &testing::kNotAProgram},
      {"", "Error: program path has no file name\n", nullptr},
  };
  for (const Case& c : cases) {
    const RunResult result = run_program({"inspect", c.cmd, "server.py", "--port"},
                                         plain_output("{\"jsonrpc\":\"2.0\"}\n"));
    EXPECT_EQ(result.status, 1) << c.cmd;
    EXPECT_EQ(result.out, expected_header(c.cmd, R"(["server.py", "--port"])")) << c.cmd;
    if (c.os_error != nullptr) {
      EXPECT_TRUE(testing::is_os_error_line(result.err, "Error: " + c.cmd + ": ", *c.os_error, "\n"))
          << result.err;
    } else {
      EXPECT_EQ(result.err, c.error) << c.cmd;
    }
  }
}

TEST(InspectE2eTest, LaunchLineShowsTheArgumentsAsAQuotedList) {
  struct Case {
    std::vector<std::string> args;
    std::string list;
  };
  const std::vector<Case> cases = {
      {{}, "[]"},
      {{"out=x\n", "exit=0"}, R"(["out=x\n", "exit=0"])"},
      {{"out=say \"hi\"\tC:\\dir \x1b[0m é"}, R"(["out=say \"hi\"\tC:\\dir \u{1b}[0m é"])"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"inspect", kChild};
    words.insert(words.end(), c.args.begin(), c.args.end());
    const RunResult result = run_program(words, plain_output());
    EXPECT_EQ(result.status, 0) << c.list;
    EXPECT_EQ(result.out.substr(0, expected_header(kChild, c.list).size()),
              expected_header(kChild, c.list));
  }
}

}  // namespace
}  // namespace kmi
