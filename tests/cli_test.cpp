// What the parser hands back for command lines that run a subcommand.

#include "cli.hpp"

#include <gtest/gtest.h>

namespace kmi {
namespace {

Cli parse_ok(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/bin/kelmarion_mcp_inspector");
  ParsedCommandLine parsed = parse_arguments(words);
  EXPECT_TRUE(parsed.cli.has_value()) << parsed.exit.text;
  return parsed.cli.value_or(Cli{});
}

InspectCommand inspect_of(std::vector<std::string> words) {
  const Cli cli = parse_ok(std::move(words));
  EXPECT_TRUE(cli.command && std::holds_alternative<InspectCommand>(*cli.command));
  return cli.command ? std::get<InspectCommand>(*cli.command) : InspectCommand{};
}

uint16_t port_of(std::vector<std::string> words) {
  const Cli cli = parse_ok(std::move(words));
  EXPECT_TRUE(cli.command && std::holds_alternative<ProxyCommand>(*cli.command));
  return cli.command ? std::get<ProxyCommand>(*cli.command).port : 0;
}

TEST(CliTest, NoWordsMeansNoCommand) {
  EXPECT_FALSE(parse_ok({}).command.has_value());
}

TEST(CliTest, TestAndMockTakeNothing) {
  EXPECT_TRUE(std::holds_alternative<TestCommand>(*parse_ok({"test"}).command));
  EXPECT_TRUE(std::holds_alternative<MockCommand>(*parse_ok({"mock"}).command));
}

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

TEST(CliTest, ProxyPortSpellings) {
  EXPECT_EQ(port_of({"proxy"}), 8089);
  EXPECT_EQ(port_of({"proxy", "--port", "9000"}), 9000);
  EXPECT_EQ(port_of({"proxy", "--port=9000"}), 9000);
  EXPECT_EQ(port_of({"proxy", "-p", "9000"}), 9000);
  EXPECT_EQ(port_of({"proxy", "-p9000"}), 9000);
  EXPECT_EQ(port_of({"proxy", "-p", "0"}), 0);
  EXPECT_EQ(port_of({"proxy", "-p", "65535"}), 65535);
  EXPECT_EQ(port_of({"proxy", "-p", "00080"}), 80);
}

}  // namespace
}  // namespace kmi
