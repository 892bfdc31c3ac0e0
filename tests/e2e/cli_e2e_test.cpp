// The built program's help, version and usage errors: stream, status and text,
// for a few cases that show the process writes what the parser decided. The
// full tables are checked in process in tests/cli_test.cpp.

#include <gtest/gtest.h>

#include "support/run_program.hpp"

namespace kmi {
namespace {

using testing::run_program;

const char kProxyHelp[] =
    "Start transparent Mitm HTTP/JSON-RPC inspection proxy\n"
    "\n"
    "Usage: kelmarion_mcp_inspector proxy [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -p, --port <PORT>           Port to bind the Mitm proxy to [default: 8089]\n"
    "      --upstream <URL>        Forward every request to the MCP server at URL (http:// or https://)\n"
    "      --header <NAME: VALUE>  Add or replace a request header toward the upstream (repeatable)\n"
    "      --upstream-ca <FILE>    Also trust the CA certificates in FILE (PEM) for an https:// upstream\n"
    "      --record <FILE>         Record every message forwarded to FILE, paired and timed (JSON lines)\n"
    "      --no-redact             Keep secrets in recorded message bodies instead of redacting them\n"
    "      --pin <FILE>            Check the server's tools against the pin FILE, writing it if absent\n"
    "  -h, --help                  Print help\n";

TEST(CliEndToEnd, HelpAndVersionGoToStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"--version"}, "kelmarion_mcp_inspector 1.0.0\n"},
      {{"proxy", "-p", "1", "--help"}, kProxyHelp},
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
    std::string err;
  };
  const Case cases[] = {
      {{"inspect"},
       "error: the following required arguments were not provided:\n"
       "  <CMD>\n"
       "\n"
       "Usage: kelmarion_mcp_inspector inspect [OPTIONS] <CMD> [ARGS]...\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"inspect", "--pin", "tools.pin", "node"},
       "error: the following required arguments were not provided:\n"
       "  --record <FILE>\n"
       "\n"
       "Usage: kelmarion_mcp_inspector inspect [OPTIONS] <CMD> [ARGS]...\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"TEST"},
       "error: unrecognized subcommand 'TEST'\n"
       "\n"
       "tip: a similar subcommand exists: 'test'\n"
       "\n"
       "Usage: kelmarion_mcp_inspector [COMMAND]\n"
       "\n"
       "For more information, try '--help'.\n"},
  };
  for (const Case& c : cases) {
    const auto r = run_program(c.args);
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CliEndToEnd, UsageLineNamesTheProgramAsStarted) {
  const auto r = testing::run({"bash", "-c", std::string("exec -a ./renamed-tool ") +
                                                    testing::program_path() + " bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("\nUsage: renamed-tool [COMMAND]\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kmi
