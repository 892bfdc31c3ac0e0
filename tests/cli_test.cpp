// The command line in process: what the parser hands back for words that run
// a subcommand, and the exact texts, streams and statuses of help, version and
// usage errors. A few of the same go through the built program in
// tests/e2e/cli_e2e_test.cpp.

#include "commands/cli.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kmi {
namespace {

// Puts a program path in front, since parse_arguments takes the program as its first word. Usage
// lines show only the file name of that path, so the expected texts below carry no "/usr/bin/".
ParsedCommandLine parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/bin/kelmarion_mcp_inspector");
  return parse_arguments(words);
}

// Splits at line feeds and drops them. A feed at the very end adds no empty last element, while a
// blank line inside is kept: "a\n\nb\n" gives "a", "", "b". Empty text gives an empty list, so
// callers check the size before they index.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    // A last line without a feed is taken whole and ends the loop. Going on instead would compute
    // npos + 1, which wraps to 0 and would start over from the beginning.
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Parses words that must be accepted. EXPECT is used because ASSERT cannot return from a function
// with a result; on failure the parser's message is printed and an empty Cli lets the caller go
// on.
Cli parse_ok(std::vector<std::string> words) {
  ParsedCommandLine parsed = parse(std::move(words));
  EXPECT_TRUE(parsed.cli.has_value()) << parsed.exit.text;
  return parsed.cli.value_or(Cli{});
}

// Returns a copy, as the Cli it reads from is local. A missing command gives a default
// InspectCommand after the failed expectation; a command of another type makes std::get throw.
InspectCommand inspect_of(std::vector<std::string> words) {
  const Cli cli = parse_ok(std::move(words));
  EXPECT_TRUE(cli.command && std::holds_alternative<InspectCommand>(*cli.command));
  return cli.command ? std::get<InspectCommand>(*cli.command) : InspectCommand{};
}

// The fallback 0 is also a port that the parser accepts, so it is the expectation inside, not the
// returned number, that shows a parse without a proxy command.
uint16_t port_of(std::vector<std::string> words) {
  const Cli cli = parse_ok(std::move(words));
  EXPECT_TRUE(cli.command && std::holds_alternative<ProxyCommand>(*cli.command));
  return cli.command ? std::get<ProxyCommand>(*cli.command).port : 0;
}

// An empty command line is accepted rather than refused as a usage error; the caller sees it as a
// Cli whose command is not set.
TEST(CliTest, NoWordsMeansNoCommand) {
  EXPECT_FALSE(parse_ok({}).command.has_value());
}

TEST(CliTest, TestAndMockTakeNothing) {
  EXPECT_TRUE(std::holds_alternative<TestCommand>(*parse_ok({"test"}).command));
  EXPECT_TRUE(std::holds_alternative<MockCommand>(*parse_ok({"mock"}).command));
}

// A dashed word directly after CMD needs "--" before it, but once one plain argument has been
// taken, everything after it passes through untouched. Only the first "--" is removed: "-- -dashed
// -- x" gives the command "-dashed" with the arguments "--" and "x". A lone "-" counts as a plain
// word, and empty words are kept.
TEST(CliTest, InspectTrailingArguments) {
  struct Case {
    std::vector<std::string> words;
    std::string cmd;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"inspect", "node"}, "node", {}},
      {{"inspect", "node", "server.js", "--verbose", "-x"}, "node", {"server.js", "--verbose", "-x"}},
      {{"inspect", "node", "server.js", "--help"}, "node", {"server.js", "--help"}},
      {{"inspect", "npx", "--", "-y", "server"}, "npx", {"-y", "server"}},
      {{"inspect", "--", "-dashed"}, "-dashed", {}},
      {{"inspect", "--", "-dashed", "--", "x"}, "-dashed", {"--", "x"}},
      {{"inspect", "a b", "", "\"q\""}, "a b", {"", "\"q\""}},
      {{"inspect", "-", "-"}, "-", {"-"}},
  };
  for (const Case& c : cases) {
    const InspectCommand inspect = inspect_of(c.words);
    EXPECT_EQ(inspect.cmd, c.cmd);
    EXPECT_EQ(inspect.args, c.args);
  }
}

// Options belong to inspect only until CMD is read. In the third row "--pin p" before "node" sets
// the pin, while "--pin x" after "s.js" stays among the server's arguments. After "--" even
// "--record" is taken as the command.
TEST(CliTest, InspectOptionsComeBeforeTheCommand) {
  struct Case {
    std::vector<std::string> words;
    // Optional, so that an option not given (nullopt) differs from one given an empty value, as in
    // the last row.
    std::optional<std::string> record;
    // The expected value, not the flag: redaction is on unless --no-redact turns it off.
    bool redact;
    std::optional<std::string> pin;
    std::string cmd;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"inspect", "node", "s.js"}, std::nullopt, true, std::nullopt, "node", {"s.js"}},
      {{"inspect", "--record", "t.jsonl", "node"}, "t.jsonl", true, std::nullopt, "node", {}},
      {{"inspect", "--record=t.jsonl", "--no-redact", "--pin", "p", "node", "s.js", "--pin", "x"},
       "t.jsonl", false, "p", "node", {"s.js", "--pin", "x"}},
      {{"inspect", "--record", "t", "--pin=p", "--", "--record"}, "t", true, "p", "--record", {}},
      {{"inspect", "--record", "", "node"}, "", true, std::nullopt, "node", {}},
  };
  for (const Case& c : cases) {
    const InspectCommand inspect = inspect_of(c.words);
    SCOPED_TRACE(c.words[1]);
    EXPECT_EQ(inspect.record_path, c.record);
    EXPECT_EQ(inspect.redact, c.redact);
    EXPECT_EQ(inspect.pin_path, c.pin);
    EXPECT_EQ(inspect.cmd, c.cmd);
    EXPECT_EQ(inspect.args, c.args);
  }
}

TEST(CliTest, ViewTakesAFileFollowAndSession) {
  // Same pattern as inspect_of, kept local because only this test needs a ViewCommand.
  const auto view_of = [](std::vector<std::string> words) {
    const Cli cli = parse_ok(std::move(words));
    EXPECT_TRUE(cli.command && std::holds_alternative<ViewCommand>(*cli.command));
    return cli.command ? std::get<ViewCommand>(*cli.command) : ViewCommand{};
  };
  EXPECT_EQ(view_of({"view", "t.jsonl"}).path, "t.jsonl");
  EXPECT_FALSE(view_of({"view", "t.jsonl"}).follow);
  EXPECT_TRUE(view_of({"view", "--follow", "t.jsonl"}).follow);
  // "--" ends the options, so a file name may begin with a dash.
  EXPECT_EQ(view_of({"view", "--", "-t.jsonl"}).path, "-t.jsonl");
  EXPECT_FALSE(view_of({"view", "t.jsonl"}).session);
  EXPECT_EQ(view_of({"view", "--session", "last", "t.jsonl"}).session, "last");
  EXPECT_EQ(view_of({"view", "--session=1a2b3c4d", "--follow", "t.jsonl"}).session, "1a2b3c4d");
  EXPECT_FALSE(view_of({"view", "t.jsonl"}).html_path);
  EXPECT_EQ(view_of({"view", "--html", "page.html", "t.jsonl"}).html_path, "page.html");
  // A lone "-" is accepted as the option's value in both spellings, attached with "=" or as the
  // next word, and is not mistaken for an option.
  EXPECT_EQ(view_of({"view", "--html=-", "t.jsonl"}).html_path, "-");
  EXPECT_EQ(view_of({"view", "--html", "-", "t.jsonl"}).html_path, "-");
}

TEST(CliTest, ProxyPortSpellings) {
  EXPECT_EQ(port_of({"proxy"}), kDefaultProxyPort);
  // The literal is checked as well as the constant, because the proxy help text spells out 8089
  // and would not follow a changed constant.
  EXPECT_EQ(kDefaultProxyPort, 8089);
  EXPECT_EQ(port_of({"proxy", "--port", "9000"}), 9000);
  EXPECT_EQ(port_of({"proxy", "--port=9000"}), 9000);
  EXPECT_EQ(port_of({"proxy", "-p", "9000"}), 9000);
  EXPECT_EQ(port_of({"proxy", "-p9000"}), 9000);
  // Both ends of the range are accepted; 65536, one above it, is among the usage errors below.
  EXPECT_EQ(port_of({"proxy", "-p", "0"}), 0);
  EXPECT_EQ(port_of({"proxy", "-p", "65535"}), 65535);
  // Leading zeros are skipped and the number stays decimal, not octal.
  EXPECT_EQ(port_of({"proxy", "-p", "00080"}), 80);
}

// Compared byte for byte, spacing and final line feed included. Descriptions start two spaces
// after the longest name, here "inspect", so a longer subcommand would shift every row.
const char kProgramHelp[] =
    "Kelmarion MCP Inspector - AI Agent Protocol Debugger & Real-Time Mitm Sniffer\n"
    "\n"
    "Usage: kelmarion_mcp_inspector [COMMAND]\n"
    "\n"
    "Commands:\n"
    "  test     Run self-contained verification test and benchmark\n"
    "  inspect  Intercept and inspect an external MCP server process over stdio\n"
    "  view     Print the report of a record, or follow it as it grows\n"
    "  proxy    Start transparent Mitm HTTP/JSON-RPC inspection proxy\n"
    "  mock     Run the built-in fast mock MCP server on stdio\n"
    "  replay   Serve, verify or load-test with a recorded trace\n"
    "  help     Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

// An option without a short form is indented by six spaces, which lines its name up with "--help"
// after "-h, ". The description column follows the longest entry, "--record <FILE>".
const char kInspectHelp[] =
    "Intercept and inspect an external MCP server process over stdio\n"
    "\n"
    "Usage: kelmarion_mcp_inspector inspect [OPTIONS] <CMD> [ARGS]...\n"
    "\n"
    "Arguments:\n"
    "  <CMD>      The executable command to spawn (e.g. node, python, or binary)\n"
    "  [ARGS]...  Arguments for the command\n"
    "\n"
    "Options:\n"
    "      --record <FILE>  Record every message to FILE, paired and timed (JSON lines)\n"
    "      --no-redact      Keep secrets in the record instead of redacting them\n"
    "      --pin <FILE>     Check the server's tools against the pin FILE, writing it if absent\n"
    "  -h, --help           Print help\n";

const char kViewHelp[] =
    "Print the report of a record, or follow it as it grows\n"
    "\n"
    "Usage: kelmarion_mcp_inspector view [OPTIONS] <FILE>\n"
    "\n"
    "Arguments:\n"
    "  <FILE>  The record that inspect --record wrote\n"
    "\n"
    "Options:\n"
    "      --follow        Keep reading as the file grows, until Ctrl-C\n"
    "      --session <ID>  Report one session: its run ID, or \"last\" for the newest\n"
    "      --html <OUT>    Write the trace as one HTML page to OUT ('-': standard output)\n"
    "  -h, --help          Print help\n";

// The default port is written out here, so a change of kDefaultProxyPort needs this text changed
// too.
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

// The usage line has no "[OPTIONS]" when help is the only option, as also for mock.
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

// Asking for help or the version is not an error, yet it yields no Cli: the text comes back in
// `exit` with status 0. Help wins over valid words before it, as in "proxy -p 1 --help". "inspect
// node --help" is still ours because no argument of the server has been read yet, unlike "node
// server.js --help" above.
TEST(CliTest, HelpAndVersionGoToStandardOutput) {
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
      {{"view", "--help"}, kViewHelp},
      {{"help", "view"}, kViewHelp},
      {{"view", "--follow", "t.jsonl", "-h"}, kViewHelp},
  };
  for (const Case& c : cases) {
    const ParsedCommandLine parsed = parse(c.args);
    SCOPED_TRACE(c.args.front());
    ASSERT_FALSE(parsed.cli.has_value());
    EXPECT_EQ(parsed.exit.status, 0);
    EXPECT_FALSE(parsed.exit.to_stderr);
    EXPECT_EQ(parsed.exit.text, c.expected);
  }
}

// Each error is reported with the usage line of the subcommand reached so far: "bogus" gets the
// top one, "proxy extra" that of proxy. Subcommand names are case-sensitive, so "TEST" is unknown.
TEST(CliTest, UsageErrorsGoToStandardErrorWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    // The whole first line. For missing arguments it ends in a colon, and the names that follow
    // are not compared here.
    std::string first_line;
    std::string usage_line;
  };
  const std::string top = "Usage: kelmarion_mcp_inspector [COMMAND]";
  const std::string inspect = "Usage: kelmarion_mcp_inspector inspect [OPTIONS] <CMD> [ARGS]...";
  const std::string view = "Usage: kelmarion_mcp_inspector view [OPTIONS] <FILE>";
  const std::string proxy = "Usage: kelmarion_mcp_inspector proxy [OPTIONS]";
  // The port rows separate kinds of bad value: "65536" is a number out of range, "-p-1" attaches
  // "-1" as a value that is not all digits, "--port=" gives an empty value and "--port" none at
  // all. "-p" and "--port" count as the same option when repeated. The ill-formed UTF-8 rows hold
  // a byte that can never occur, a sequence cut short after its first byte, and an encoded
  // surrogate.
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
      {{"inspect", "--record"},
       "error: a value is required for '--record <FILE>' but none was supplied", inspect},
      {{"inspect", "--record", "a", "--record", "b", "node"},
       "error: the argument '--record <FILE>' cannot be used multiple times", inspect},
      {{"inspect", "--no-redact", "--no-redact", "node"},
       "error: the argument '--no-redact' cannot be used multiple times", inspect},
      {{"inspect", "--no-redact=yes", "node"},
       "error: unexpected value 'yes' for '--no-redact' found; no more were expected", inspect},
      {{"inspect", "--pin", "p.json"}, "error: the following required arguments were not provided:",
       inspect},
      {{"inspect", "--recrod", "t", "node"}, "error: unexpected argument '--recrod' found", inspect},
      // Redaction and the pin act on the record: alone they would do nothing.
      {{"inspect", "--pin", "p", "node"}, "error: the following required arguments were not provided:",
       inspect},
      {{"inspect", "--no-redact", "node"},
       "error: the following required arguments were not provided:", inspect},
      // After CMD, our own options are the server's words and need '--'.
      {{"inspect", "node", "--record", "t"}, "error: unexpected argument '--record' found", inspect},
      {{"view"}, "error: the following required arguments were not provided:", view},
      {{"view", "a", "b"}, "error: unexpected argument 'b' found", view},
      {{"view", "--tail", "a"}, "error: unexpected argument '--tail' found", view},
  };
  for (const Case& c : cases) {
    const ParsedCommandLine parsed = parse(c.args);
    SCOPED_TRACE(c.first_line);
    ASSERT_FALSE(parsed.cli.has_value());
    EXPECT_EQ(parsed.exit.status, 2);
    EXPECT_TRUE(parsed.exit.to_stderr);
    const std::vector<std::string> lines = lines_of(parsed.exit.text);
    // The shortest message has five lines: error, blank, usage, blank, pointer to --help. Stopping
    // here also protects the indexes below, since size() - 3 is unsigned and would wrap around on
    // a shorter list.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.front(), c.first_line);
    // The usage line sits two lines above the pointer to --help, after a blank line.
    EXPECT_EQ(lines[lines.size() - 3], c.usage_line);
    EXPECT_EQ(lines[lines.size() - 2], "");
    EXPECT_EQ(lines.back(), "For more information, try '--help'.");
  }
}

// A tip appears only for a word close to a known one: other case ("TEST"), swapped letters
// ("tset"), an extra letter ("mocks") or a replaced one ("proxi"). "bogus" resembles none. The
// "--" tip is for a dashed word where the subcommand could take it as a value.
TEST(CliTest, TipsForNearMisses) {
  struct Case {
    std::vector<std::string> args;
    std::string tip;  // empty: no tip
  };
  const Case cases[] = {
      {{"TEST"}, "a similar subcommand exists: 'test'"},
      {{"tset"}, "a similar subcommand exists: 'test'"},
      {{"mocks"}, "a similar subcommand exists: 'mock'"},
      {{"proxi", "-p", "1"}, "a similar subcommand exists: 'proxy'"},
      {{"help", "inspekt"}, "a similar subcommand exists: 'inspect'"},
      {{"bogus"}, ""},
      {{"inspect", "npx", "-y"}, "to pass '-y' as a value, use '-- -y'"},
      {{"proxy", "-x"}, ""},  // proxy takes no values, so no '--' tip
  };
  for (const Case& c : cases) {
    const ParsedCommandLine parsed = parse(c.args);
    SCOPED_TRACE(c.args.front());
    ASSERT_EQ(parsed.exit.status, 2);
    // The leading feed makes this match a tip only at the start of a line.
    const size_t at = parsed.exit.text.find("\ntip: ");
    if (c.tip.empty()) {
      EXPECT_EQ(at, std::string::npos) << parsed.exit.text;
    } else {
      // The tip must be a paragraph of its own, directly between the error and the usage line with
      // one blank line on each side.
      EXPECT_NE(parsed.exit.text.find("\n\ntip: " + c.tip + "\n\nUsage: "), std::string::npos)
          << parsed.exit.text;
    }
  }
}

// The name shown is the last component of the path the program was started with; with an empty
// program word the built-in name takes its place.
TEST(CliTest, UsageLineNamesTheProgramAsStarted) {
  struct Case {
    std::string program;
    std::string usage_line;
  };
  const Case cases[] = {
      {"./renamed-tool", "Usage: renamed-tool [COMMAND]"},
      {"/opt/x/kmi", "Usage: kmi [COMMAND]"},
      {"bare", "Usage: bare [COMMAND]"},
      {"", "Usage: kelmarion_mcp_inspector [COMMAND]"},
  };
  for (const Case& c : cases) {
    // Calls the parser directly, since parse() would put its own program path in front. The
    // unknown subcommand serves only to get a message with the top usage line.
    const ParsedCommandLine parsed = parse_arguments({c.program, "bogus"});
    // The feeds on both sides demand a full line, so a usage line that kept the directory, such as
    // "Usage: /opt/x/kmi [COMMAND]", would not match.
    EXPECT_NE(parsed.exit.text.find("\n" + c.usage_line + "\n"), std::string::npos) << parsed.exit.text;
  }
}

}  // namespace
}  // namespace kmi
