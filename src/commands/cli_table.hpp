#pragma once

// Internal to src/commands: the command table, the one place that says which
// subcommands there are and what each takes. cli.cpp parses the words by it
// and cli_texts.cpp writes every help and usage text from it, so that the
// two cannot disagree. A subcommand is one CommandDef row, its arguments
// ArgDef rows; an option's value check stands beside its row.
//
// Constants and pure functions; callable from any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/cli.hpp"
#include "platform/os.hpp"

namespace kmi {

inline constexpr std::string_view kProgramName = "kelmarion_mcp_inspector";
inline constexpr std::string_view kAbout =
    "Kelmarion MCP Inspector - AI Agent Protocol Debugger & Real-Time Mitm Sniffer";

enum class ArgForm {
  kPositional,  // one value word, in table order
  kTrailing,    // the first value word and every word after it, options included
  kOption,      // -s VALUE, -sVALUE, --long VALUE or --long=VALUE, at most once
  kFlag,        // -s or --long, without a value, at most once
};

enum class ValueKind { kText, kPort };

struct ArgDef {
  std::string_view id;
  ArgForm form;
  char short_flag;  // options only; 0 for none
  std::string_view long_flag;
  std::string_view value_name;
  bool required;
  std::optional<uint16_t> default_port;  // kPort options only; shown in the help
  ValueKind kind;
  std::string_view help;
  // The id of an option without which this one means nothing; empty for none.
  std::string_view needs = {};
  // The option may be given more than once; each value is kept, in order.
  bool repeatable = false;
  // Judges an option's value; returns why it is refused. Null: any text.
  std::optional<std::string> (*check)(std::string_view value) = nullptr;
};

inline bool is_option(const ArgDef& arg) {
  return arg.form == ArgForm::kOption || arg.form == ArgForm::kFlag;
}

// What the words gave each argument of one subcommand, by the argument's id,
// with the table's defaults filled in. Only ids from the subcommand's own row
// are asked for.
struct ArgValues {
  std::map<std::string_view, std::vector<std::string>> words;
  std::map<std::string_view, uint16_t> ports;

  std::string text(std::string_view id) const {
    auto it = words.find(id);
    return it == words.end() ? std::string() : it->second.front();
  }
  std::optional<std::string> optional_text(std::string_view id) const {
    auto it = words.find(id);
    return it == words.end() ? std::nullopt : std::optional<std::string>(it->second.front());
  }
  bool has(std::string_view id) const { return words.count(id) != 0; }
  std::vector<std::string> list(std::string_view id) const {
    auto it = words.find(id);
    return it == words.end() ? std::vector<std::string>() : it->second;
  }
  uint16_t port(std::string_view id) const {
    auto it = ports.find(id);
    if (it == ports.end()) internal_fault("a port argument has neither value nor default");
    return it->second;
  }
};

struct CommandDef {
  std::string_view name;
  std::string_view about;
  std::span<const ArgDef> args;
  bool has_help_flag;
  // Builds the subcommand's struct from its arguments; null for "help",
  // which is answered while parsing, and for a command of subcommands.
  CliCommand (*extract)(const ArgValues& values);
  // The subcommands of a command that has them (the first word after it
  // names one); empty for the others.
  std::span<const struct CommandDef> subcommands = {};
  // Options are taken until this many positional values have come (the
  // ones before a trailing command: TRACE in "replay verify TRACE
  // [OPTIONS] -- CMD"); after them a dashed word is a value.
  size_t options_after = 0;
  // Judges the arguments together; returns the usage error. Null: none.
  std::optional<std::string> (*check)(const ArgValues& values) = nullptr;
};

// The subcommand that prints help; the parser answers it itself.
inline constexpr std::string_view kHelpCommand = "help";

// The program's subcommands, in the order the help lists them.
std::span<const CommandDef> cli_commands();

}  // namespace kmi
