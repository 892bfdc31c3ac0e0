#pragma once

// The command line: one optional subcommand and its arguments.
//
// The subcommands and their arguments are declared once, as a table in
// cli_table.cpp; that table drives the parsing (cli.cpp), the extraction of
// each subcommand's struct and every help and usage text (cli_texts.cpp).
// A new subcommand is one struct here (and its place in CliCommand), one row
// in the table, and one case in the dispatch's visitor, which the compiler
// insists on.
// Help and version go to standard output with status 0; usage errors go to
// standard error with status 2. Called once, from the main thread, before
// anything else of the program runs.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "replay/replay_command.hpp"

namespace kmi {

struct TestCommand {};

struct InspectCommand {
  std::string cmd;                // the program to start, unchanged
  std::vector<std::string> args;  // its arguments in order; empty when none
  std::optional<std::string> record_path;  // --record FILE: the trace file
  bool redact = true;                      // false with --no-redact
  std::optional<std::string> pin_path;     // --pin FILE: the tool baseline
};

// The port `proxy` binds when none is given.
inline constexpr uint16_t kDefaultProxyPort = 8089;

struct ProxyCommand {
  uint16_t port = kDefaultProxyPort;
  std::optional<std::string> upstream;     // --upstream URL: forward instead of answering
  std::vector<std::string> headers;        // --header 'NAME: VALUE', in order
  std::optional<std::string> upstream_ca;  // --upstream-ca FILE
  std::optional<std::string> record_path;  // --record FILE: the trace file
  bool redact = true;                      // false with --no-redact
  std::optional<std::string> pin_path;     // --pin FILE: the tool baseline
};

struct MockCommand {};

struct ViewCommand {
  std::string path;     // the record to read
  bool follow = false;  // --follow: keep reading as it grows
  std::optional<std::string> session;  // --session ID: one run, or "last"
  std::optional<std::string> html_path;  // --html OUT: write the page there ("-": standard output)
};

using CliCommand = std::variant<TestCommand, InspectCommand, ProxyCommand, MockCommand,
                                ViewCommand, ReplayCommand>;

struct Cli {
  std::optional<CliCommand> command;  // absent when no subcommand was given
};

// What parsing decided when it does not hand a Cli back: a text for one of the
// standard streams and the status with which the process ends.
struct CliExit {
  std::string text;
  bool to_stderr = false;
  int status = 0;
};

struct ParsedCommandLine {
  std::optional<Cli> cli;  // set when the words form a command to run
  CliExit exit;            // otherwise: what to print and how to end
};

// Parses the process's words; words[0] is the path the program was started by
// and only names the program in usage lines. Pure: prints nothing.
ParsedCommandLine parse_arguments(const std::vector<std::string>& words);

// parse_arguments over argc/argv. For help, version and usage errors it
// writes the text and ends the process itself; otherwise it returns the Cli.
Cli parse_command_line(int argc, char** argv);

}  // namespace kmi
