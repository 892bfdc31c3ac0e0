// The built program's help, version and usage errors: stream, status and text.

#include <gtest/gtest.h>

#include "support/run_program.hpp"

namespace kmi {
namespace {

using testing::run_program;
using testing::split_lines;

const char kProgramHelp[] =
    "Kelmarion MCP Inspector - AI Agent Protocol Debugger & Real-Time Mitm Sniffer\n"
    "\n"
    "Usage: kelmarion_mcp_inspector [COMMAND]\n"
    "\n"
    "Commands:\n"
    "  test     Run self-contained verification test and benchmark\n"
    "  inspect  Intercept and inspect an external MCP server process over stdio\n"
    "  proxy    Start transparent Mitm HTTP/JSON-RPC inspection proxy\n"
    "  mock     Run the built-in fast mock MCP server on stdio\n"
    "  help     Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

const char kInspectHelp[] =
    "Intercept and inspect an external MCP server process over stdio\n"
    "\n"
    "Usage: kelmarion_mcp_inspector inspect <CMD> [ARGS]...\n"
    "\n"
    "Arguments:\n"
    "  <CMD>      The executable command to spawn (e.g. node, python, or binary)\n"
    "  [ARGS]...  Arguments for the command\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

const char kProxyHelp[] =
    "Start transparent Mitm HTTP/JSON-RPC inspection proxy\n"
    "\n"
    "Usage: kelmarion_mcp_inspector proxy [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -p, --port <PORT>  Port to bind the Mitm proxy to [default: 8089]\n"
    "  -h, --help         Print help\n";

const char kTestHelp[] =
    "Run self-contained verification test and benchmark\n"
    "\n"
    "Usage: kelmarion_mcp_inspector test\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

const char kMockHelp[] =
    "Run the built-in fast mock MCP server on stdio\n"
    "\n"
    "Usage: kelmarion_mcp_inspector mock\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

TEST(CliEndToEnd, HelpAndVersionGoToStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"--version"}, "kelmarion_mcp_inspector 1.0.0\n"},
      {{"-V"}, "kelmarion_mcp_inspector 1.0.0\n"},
      {{"-h"}, kProgramHelp},
      {{"--help"}, kProgramHelp},
      {{"help"}, kProgramHelp},
      {{"help", "inspect"}, kInspectHelp},
      {{"inspect", "--help"}, kInspectHelp},
      {{"inspect", "node", "--help"}, kInspectHelp},
      {{"proxy", "-h"}, kProxyHelp},
      {{"proxy", "--help"}, kProxyHelp},
      {{"help", "proxy"}, kProxyHelp},
      {{"proxy", "-p", "1", "--help"}, kProxyHelp},
      {{"test", "-h"}, kTestHelp},
      {{"help", "test"}, kTestHelp},
      {{"mock", "--help"}, kMockHelp},
      {{"help", "mock"}, kMockHelp},
  };
  for (const Case& c : cases) {
    const auto r = run_program(c.args);
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.err, "");
  }
}

TEST(CliEndToEnd, UsageErrorsGoToStandardErrorWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
    std::string usage_line;
  };
  const std::string top = "Usage: kelmarion_mcp_inspector [COMMAND]";
  const std::string inspect = "Usage: kelmarion_mcp_inspector inspect <CMD> [ARGS]...";
  const std::string proxy = "Usage: kelmarion_mcp_inspector proxy [OPTIONS]";
  const Case cases[] = {
      {{"bogus"}, "error: unrecognized subcommand 'bogus'", top},
      {{"TEST"}, "error: unrecognized subcommand 'TEST'", top},
      {{"Inspect", "node"}, "error: unrecognized subcommand 'Inspect'", top},
      {{"-x"}, "error: unexpected argument '-x' found", top},
      {{"inspect"}, "error: the following required arguments were not provided:", inspect},
      {{"inspect", "npx", "-y", "server"}, "error: unexpected argument '-y' found", inspect},
      {{"test", "extra"}, "error: unexpected argument 'extra' found",
       "Usage: kelmarion_mcp_inspector test"},
      {{"mock", "extra"}, "error: unexpected argument 'extra' found",
       "Usage: kelmarion_mcp_inspector mock"},
      {{"proxy", "extra"}, "error: unexpected argument 'extra' found", proxy},
      {{"proxy", "--port", "65536"},
       "error: invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535", proxy},
      {{"proxy", "--port", "abc"},
       "error: invalid value 'abc' for '--port <PORT>': invalid digit found in string", proxy},
      {{"proxy", "-p-1"},
       "error: invalid value '-1' for '--port <PORT>': invalid digit found in string", proxy},
      {{"proxy", "--port="},
       "error: invalid value '' for '--port <PORT>': cannot parse integer from empty string", proxy},
      {{"proxy", "--port"},
       "error: a value is required for '--port <PORT>' but none was supplied", proxy},
      {{"proxy", "--port", "1", "-p", "2"},
       "error: the argument '--port <PORT>' cannot be used multiple times", proxy},
      {{"proxy", "--version"}, "error: unexpected argument '--version' found", proxy},
      {{"test", "\xff"}, "error: invalid UTF-8 was detected in one or more arguments",
       "Usage: kelmarion_mcp_inspector test"},
      {{"inspect", "node", "a\xc3"}, "error: invalid UTF-8 was detected in one or more arguments",
       inspect},
      {{"\xed\xa0\x80"}, "error: invalid UTF-8 was detected in one or more arguments", top},
  };
  for (const Case& c : cases) {
    const auto r = run_program(c.args);
    SCOPED_TRACE(c.first_line);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const auto lines = split_lines(r.err);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.front(), c.first_line);
    // The usage line sits two lines above the pointer to --help, after a blank line.
    EXPECT_EQ(lines[lines.size() - 3], c.usage_line);
    EXPECT_EQ(lines[lines.size() - 2], "");
    EXPECT_EQ(lines.back(), "For more information, try '--help'.");
  }
}

TEST(CliEndToEnd, MissingCommandNamesIt) {
  const auto r = run_program({"inspect"});
  EXPECT_EQ(r.err,
            "error: the following required arguments were not provided:\n"
            "  <CMD>\n"
            "\n"
            "Usage: kelmarion_mcp_inspector inspect <CMD> [ARGS]...\n"
            "\n"
            "For more information, try '--help'.\n");
}

TEST(CliEndToEnd, TipsForNearMisses) {
  EXPECT_NE(run_program({"TEST"}).err.find("\ntip: a similar subcommand exists: 'test'\n"),
            std::string::npos);
  EXPECT_NE(run_program({"inspect", "npx", "-y"}).err.find("\ntip: to pass '-y' as a value, use '-- -y'\n"),
            std::string::npos);
}

TEST(CliEndToEnd, UsageLineNamesTheProgramAsStarted) {
  const auto r = testing::run({"bash", "-c", std::string("exec -a ./renamed-tool ") +
                                                    testing::program_path() + " bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("\nUsage: renamed-tool [COMMAND]\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kmi
