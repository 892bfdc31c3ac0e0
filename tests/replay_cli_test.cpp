// The replay subcommands on the command line: what each words give, and the
// usage errors of its options.

#include "commands/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kmi {
namespace {

// Checks how command lines that start with `replay` are parsed. The parse helper puts a program
// path in front of the words, as argv would have it, and hands them to parse_arguments. replay_of
// builds on it for lines that should succeed and unwraps the ReplayCommand, whose fields the first
// test compares. The second test goes to parse directly, because a usage error leaves no command,
// only an exit with status, stream and text.
ParsedCommandLine parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/bin/kelmarion_mcp_inspector");
  return parse_arguments(words);
}

// A failed parse is reported with its exit text, which says why the words were refused. A command
// of another kind fails the check too, and std::get then throws.
ReplayCommand replay_of(std::vector<std::string> words) {
  ParsedCommandLine parsed = parse(std::move(words));
  EXPECT_TRUE(parsed.cli && parsed.cli->command &&
              std::holds_alternative<ReplayCommand>(*parsed.cli->command))
      << parsed.exit.text;
  // EXPECT_TRUE does not leave the function, so the empty optionals must be caught before the
  // dereference below.
  if (!parsed.cli || !parsed.cli->command) return {};
  return std::get<ReplayCommand>(*parsed.cli->command);
}

TEST(ReplayCliTest, WordsGiveTheCommand) {
  const ReplayCommand serve = replay_of({"replay", "serve", "t.jsonl"});
  EXPECT_EQ(serve.action, ReplayAction::kServe);
  EXPECT_EQ(serve.trace, "t.jsonl");
  EXPECT_EQ(serve.session, "last");
  EXPECT_FALSE(serve.passthrough);

  // Both spellings of --ignore add to one list in the order given. After `--` the first word is
  // the command and the rest are its arguments, so --port is not read as an option of replay.
  const ReplayCommand pass = replay_of({"replay", "serve", "t.jsonl", "--on-miss", "passthrough",
                                        "--ignore", "/params/a", "--ignore=/params/b", "--", "node",
                                        "s.js", "--port", "3"});
  EXPECT_TRUE(pass.passthrough);
  EXPECT_EQ(pass.ignore, (std::vector<std::string>{"/params/a", "/params/b"}));
  EXPECT_EQ(pass.cmd, "node");
  EXPECT_EQ(pass.args, (std::vector<std::string>{"s.js", "--port", "3"}));

  // Options may stand before or after the trace path. 1.5s becomes 1500 ms.
  const ReplayCommand verify = replay_of({"replay", "verify", "--json", "--session", "0a1b2c3d",
                                          "--order", "strict", "t.jsonl", "--timeout", "1.5s", "--",
                                          "npx", "-y", "srv"});
  EXPECT_EQ(verify.action, ReplayAction::kVerify);
  EXPECT_TRUE(verify.json);
  EXPECT_TRUE(verify.strict_order);
  EXPECT_EQ(verify.session, "0a1b2c3d");
  EXPECT_EQ(verify.timeout_ms, 1500u);
  EXPECT_EQ(verify.args, (std::vector<std::string>{"-y", "srv"}));

  // 250.5 has an exact binary form, so comparing the rate with == holds. 2m is 2 * 60 * 1000 =
  // 120000 ms.
  const ReplayCommand load = replay_of({"replay", "load", "t.jsonl", "--sessions", "4", "--rate",
                                        "250.5", "--duration", "2m", "--", "srv"});
  EXPECT_EQ(load.sessions, 4u);
  EXPECT_EQ(load.rate, 250.5);
  EXPECT_EQ(load.duration_ms, 120000u);
  EXPECT_FALSE(load.speed);
  EXPECT_EQ(replay_of({"replay", "load", "t.jsonl", "--speed", "0.5", "--duration", "500ms", "--", "srv"}).duration_ms, 500u);
}

TEST(ReplayCliTest, UsageErrors) {
  // Each row holds the words after the program name and the first line of the error. A duration of
  // 10 fails for want of a unit, and -3 is not accepted as the value of --rate, so the error
  // speaks of a missing value.
  const struct {
    std::vector<std::string> words;
    std::string first_line;
  } cases[] = {
      {{"replay"}, "error: 'kelmarion_mcp_inspector replay' requires a subcommand but one was not provided"},
      {{"replay", "serf", "t"}, "error: unrecognized subcommand 'serf'"},
      {{"replay", "verify", "t.jsonl"}, "error: the following required arguments were not provided:"},
      {{"replay", "serve", "t.jsonl", "--on-miss", "passthrough"},
       "error: --on-miss passthrough needs the server to pass to: -- <CMD> [ARGS]..."},
      {{"replay", "serve", "t.jsonl", "--", "srv"},
       "error: a server command is only taken with --on-miss passthrough"},
      {{"replay", "serve", "--on-miss", "ignore", "t.jsonl"},
       "error: invalid value 'ignore' for '--on-miss <WHAT>': a miss is answered with 'error' or 'passthrough'"},
      {{"replay", "serve", "--ignore", "params", "t.jsonl"},
       "error: invalid value 'params' for '--ignore <POINTER>': not a JSON Pointer (such as /params/arguments/when)"},
      {{"replay", "load", "t", "--rate", "5", "--speed", "2", "--", "srv"},
       "error: the argument '--rate <R>' cannot be used with '--speed <X>'"},
      {{"replay", "load", "t", "--duration", "10", "--", "srv"},
       "error: invalid value '10' for '--duration <D>': a duration is written like 500ms, 10s or 2m (at most a day)"},
      {{"replay", "load", "t", "--rate", "-3", "--", "srv"},
       "error: a value is required for '--rate <R>' but none was supplied"},
      {{"replay", "load", "t", "--sessions", "1.5", "--", "srv"},
       "error: invalid value '1.5' for '--sessions <N>': sessions are a whole number from 1 to 1000"},
      {{"replay", "verify", "t", "srv", "--flag"}, "error: unexpected argument '--flag' found"},
  };
  for (const auto& c : cases) {
    const ParsedCommandLine parsed = parse(c.words);
    EXPECT_FALSE(parsed.cli.has_value()) << c.first_line;
    EXPECT_EQ(parsed.exit.status, 2) << c.first_line;
    EXPECT_TRUE(parsed.exit.to_stderr);
    // Only the first line is compared; whatever follows it may change freely.
    EXPECT_EQ(parsed.exit.text.substr(0, parsed.exit.text.find('\n')), c.first_line);
  }
  EXPECT_EQ(parse({"help", "replay", "load"}).exit.text, parse({"replay", "load", "--help"}).exit.text);
}

}  // namespace
}  // namespace kmi
