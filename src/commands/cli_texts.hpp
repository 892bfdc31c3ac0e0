#pragma once

// Internal to src/commands: the help and usage texts, each written from the
// command table (cli_table.hpp), so that they always name what the parser
// takes.
//
// Pure functions; callable from any thread.

#include <string>
#include <string_view>

#include "commands/cli_table.hpp"

namespace kmi {

// How an argument's value is written in usage lines: "<FILE>", "[ARGS]...";
// empty for a flag.
std::string value_syntax(const ArgDef& arg);

// The usage line of `command`, or of the program when it is null. `bin`
// names the program (and, for a subcommand of a subcommand, its parent:
// "<bin> replay").
std::string usage_line(std::string_view bin, const CommandDef* command);

// The program's help: what it is, its usage, its subcommands and options.
std::string program_help(std::string_view bin);

// The help of one subcommand: what it does, its usage, arguments and options
// (or, for a command of subcommands, those subcommands).
std::string command_help(std::string_view bin, const CommandDef& command);

}  // namespace kmi
