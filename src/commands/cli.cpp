#include "commands/cli.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>
#include <string>
#include <span>
#include <string_view>

#include "base/debug_list.hpp"
#include "base/edit_distance.hpp"
#include "commands/cli_table.hpp"
#include "commands/cli_texts.hpp"
#include "platform/os.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"

namespace kmi {
namespace {

ParsedCommandLine print_and_exit(std::string text, int status) {
  ParsedCommandLine result;
  result.exit = CliExit{std::move(text), status != 0, status};
  return result;
}

// A usage error: the fault, optional tips, the usage line and the pointer to --help.
ParsedCommandLine usage_error(std::string_view bin, const CommandDef* command,
                              std::string_view fault, std::string_view tip = {}) {
  // The fault and the tip quote the words given, which reach the terminal
  // with their control characters escaped (line feeds are our own).
  std::string text = "error: ";
  text += debug_controls_escaped(fault, /*keep_line_feeds=*/true);
  text += '\n';
  if (!tip.empty()) {
    text += "\ntip: ";
    text += debug_controls_escaped(tip, /*keep_line_feeds=*/true);
    text += '\n';
  }
  text += "\nUsage: ";
  text += usage_line(bin, command);
  text += "\n\nFor more information, try '--help'.\n";
  return print_and_exit(std::move(text), 2);
}

const CommandDef* find_command(std::string_view name) {
  for (const CommandDef& c : cli_commands())
    if (c.name == name) return &c;
  return nullptr;
}

std::string similar_command_tip(std::string_view word) {
  for (const CommandDef& c : cli_commands()) {
    std::string lower(word);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == c.name || edit_distance(word, c.name) <= 2)
      return "a similar subcommand exists: '" + std::string(c.name) + "'";
  }
  return {};
}

// Reads a port: decimal digits only, 0 to 65535. Fails with the reason as an
// invalid-input error.
Status parse_port(std::string_view text, uint16_t& port) {
  if (text.empty()) return Status::invalid_input("cannot parse integer from empty string");
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Status::invalid_input("invalid digit found in string");
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535)
    return Status::invalid_input(std::string(text) + " is not in 0..=65535");
  port = static_cast<uint16_t>(value);
  return Status::success();
}

bool looks_like_option(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

// Parses the words after a subcommand's name into values by argument id.
ParsedCommandLine parse_subcommand(std::string_view bin, const CommandDef& command,
                                   std::span<const std::string> words);

ParsedCommandLine parse_command(std::string_view bin, const CommandDef& command,
                                std::span<const std::string> words) {
  if (!command.subcommands.empty()) return parse_subcommand(bin, command, words);
  ArgValues parsed;
  std::map<std::string_view, std::vector<std::string>>& values = parsed.words;
  size_t next_positional = 0;
  bool trailing = false;
  bool options_ended = false;
  size_t positionals_taken = 0;
  std::vector<const ArgDef*> positionals;
  for (const ArgDef& arg : command.args)
    if (!is_option(arg)) positionals.push_back(&arg);

  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (!is_valid_utf8(word))
      return usage_error(bin, &command, "invalid UTF-8 was detected in one or more arguments");
    if (trailing) {
      values[positionals[next_positional]->id].push_back(word);
      continue;
    }
    if (!options_ended && word == "--") {
      options_ended = true;
      continue;
    }
    if (!options_ended && looks_like_option(word)) {
      if (command.has_help_flag && (word == "-h" || word == "--help"))
        return print_and_exit(command_help(bin, command), 0);
      const ArgDef* option = nullptr;
      std::optional<std::string> inline_value;
      for (const ArgDef& arg : command.args) {
        if (!is_option(arg)) continue;
        const std::string long_form = "--" + std::string(arg.long_flag);
        const std::string short_form = arg.short_flag ? std::string("-") + arg.short_flag : "";
        if (word == long_form || (!short_form.empty() && word == short_form)) {
          option = &arg;
        } else if (word.starts_with(long_form + "=")) {
          option = &arg;
          inline_value = word.substr(long_form.size() + 1);
        } else if (!short_form.empty() && word.starts_with(short_form)) {
          option = &arg;
          inline_value = word.substr(short_form.size());
        }
        if (option) break;
      }
      // Options come before the positional values; after them, a dashed word
      // is a value like any other and needs '--'.
      if (positionals_taken > command.options_after) option = nullptr;
      if (option == nullptr) {
        std::string tip;
        if (!positionals.empty())
          tip = "to pass '" + word + "' as a value, use '-- " + word + "'";
        return usage_error(bin, &command, "unexpected argument '" + word + "' found", tip);
      }
      std::string syntax = "--" + std::string(option->long_flag);
      if (option->form == ArgForm::kOption) syntax += " " + value_syntax(*option);
      if (values.count(option->id) && !option->repeatable)
        return usage_error(bin, &command,
                           "the argument '" + syntax + "' cannot be used multiple times");
      if (option->form == ArgForm::kFlag) {
        if (inline_value)
          return usage_error(bin, &command,
                             "unexpected value '" + *inline_value + "' for '" + syntax +
                                 "' found; no more were expected");
        values[option->id].push_back({});
        continue;
      }
      std::string value;
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < words.size() && !looks_like_option(words[i + 1])) {
        value = words[++i];
        if (!is_valid_utf8(value))
          return usage_error(bin, &command, "invalid UTF-8 was detected in one or more arguments");
      } else {
        return usage_error(bin, &command,
                           "a value is required for '" + syntax + "' but none was supplied");
      }
      if (option->kind == ValueKind::kPort) {
        uint16_t port = 0;
        if (const Status parsed_port = parse_port(value, port); !parsed_port.ok())
          return usage_error(bin, &command, "invalid value '" + value + "' for '" + syntax +
                                                "': " + parsed_port.message());
        parsed.ports[option->id] = port;
      }
      if (option->check) {
        if (std::optional<std::string> reason = option->check(value))
          return usage_error(bin, &command,
                             "invalid value '" + value + "' for '" + syntax + "': " + *reason);
      }
      values[option->id].push_back(value);
      continue;
    }
    if (next_positional >= positionals.size())
      return usage_error(bin, &command, "unexpected argument '" + word + "' found");
    const ArgDef& arg = *positionals[next_positional];
    values[arg.id].push_back(word);
    ++positionals_taken;
    if (arg.form == ArgForm::kTrailing) {
      trailing = true;
    } else {
      ++next_positional;
    }
  }

  std::string missing;
  for (const ArgDef* arg : positionals)
    if (arg->required && !values.count(arg->id)) missing += "\n  " + value_syntax(*arg);
  for (const ArgDef& arg : command.args) {
    if (arg.needs.empty() || !values.count(arg.id) || values.count(arg.needs)) continue;
    for (const ArgDef& needed : command.args) {
      if (needed.id != arg.needs) continue;
      missing += "\n  --" + std::string(needed.long_flag) + " " + value_syntax(needed);
    }
  }
  if (!missing.empty())
    return usage_error(bin, &command,
                       "the following required arguments were not provided:" + missing);

  for (const ArgDef& arg : command.args)
    if (arg.default_port && !parsed.ports.count(arg.id)) parsed.ports[arg.id] = *arg.default_port;
  if (command.check) {
    if (std::optional<std::string> fault = command.check(parsed))
      return usage_error(bin, &command, *fault);
  }

  ParsedCommandLine result;
  result.cli = Cli{command.extract(parsed)};
  return result;
}

// A command of subcommands: the first word names one, whose own words follow.
// Its usage lines name both ("<bin> replay serve").
ParsedCommandLine parse_subcommand(std::string_view bin, const CommandDef& command,
                                   std::span<const std::string> words) {
  std::string names;
  for (const CommandDef& c : command.subcommands) names += (names.empty() ? "" : ", ") + std::string(c.name);
  if (words.empty())
    return usage_error(bin, &command,
                       "'" + std::string(bin) + " " + std::string(command.name) +
                           "' requires a subcommand but one was not provided\n  [subcommands: " +
                           names + "]");
  const std::string& word = words[0];
  if (!is_valid_utf8(word))
    return usage_error(bin, &command, "invalid UTF-8 was detected in one or more arguments");
  if (word == "-h" || word == "--help") return print_and_exit(command_help(bin, command), 0);
  for (const CommandDef& sub : command.subcommands) {
    if (sub.name != word) continue;
    const std::string path = std::string(bin) + " " + std::string(command.name);
    return parse_command(path, sub, words.subspan(1));
  }
  return usage_error(bin, &command, "unrecognized subcommand '" + word + "'",
                     "the subcommands are " + names);
}

ParsedCommandLine parse_help_command(std::string_view bin, std::span<const std::string> words) {
  const CommandDef& help = *find_command(kHelpCommand);
  if (words.empty()) return print_and_exit(program_help(bin), 0);
  for (const std::string& word : words)
    if (!is_valid_utf8(word))
      return usage_error(bin, &help, "invalid UTF-8 was detected in one or more arguments");
  if (looks_like_option(words[0]))
    return usage_error(bin, &help, "unexpected argument '" + words[0] + "' found");
  const CommandDef* command = find_command(words[0]);
  if (command == nullptr)
    return usage_error(bin, nullptr, "unrecognized subcommand '" + words[0] + "'",
                       similar_command_tip(words[0]));
  if (words.size() > 1 && !command->subcommands.empty()) {
    for (const CommandDef& sub : command->subcommands) {
      if (sub.name != words[1] || words.size() > 2) continue;
      return print_and_exit(command_help(std::string(bin) + " " + std::string(command->name), sub), 0);
    }
  }
  if (words.size() > 1)
    return usage_error(bin, &help, "unexpected argument '" + words[1] + "' found");
  return print_and_exit(command_help(bin, *command), 0);
}

std::string program_file_name(const std::vector<std::string>& words) {
  if (words.empty() || words[0].empty()) return std::string(kProgramName);
  return program_display_name(words[0]);
}

}  // namespace

ParsedCommandLine parse_arguments(const std::vector<std::string>& words) {
  const std::string bin = program_file_name(words);
  const std::span<const std::string> rest =
      words.empty() ? std::span<const std::string>() : std::span(words).subspan(1);
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& word = rest[i];
    if (!is_valid_utf8(word))
      return usage_error(bin, nullptr, "invalid UTF-8 was detected in one or more arguments");
    if (word == "-h" || word == "--help") return print_and_exit(program_help(bin), 0);
    if (word == "-V" || word == "--version")
      return print_and_exit(std::string(kProgramName) + " " + std::string(kProgramVersion) + "\n", 0);
    if (looks_like_option(word) || word == "--")
      return usage_error(bin, nullptr, "unexpected argument '" + word + "' found");
    const CommandDef* command = find_command(word);
    if (command == nullptr)
      return usage_error(bin, nullptr, "unrecognized subcommand '" + word + "'",
                         similar_command_tip(word));
    if (command->name == kHelpCommand) return parse_help_command(bin, rest.subspan(i + 1));
    return parse_command(bin, *command, rest.subspan(i + 1));
  }
  ParsedCommandLine result;
  result.cli = Cli{};
  return result;
}

Cli parse_command_line(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  ParsedCommandLine parsed = parse_arguments(words);
  if (parsed.cli) return *std::move(parsed.cli);
  const Status written =
      parsed.exit.to_stderr ? write_stderr(parsed.exit.text) : write_stdout(parsed.exit.text);
  if (!written.ok() && !parsed.exit.to_stderr) {
    write_stderr("Error: " + written.message() + "\n");
    std::exit(1);
  }
  std::exit(parsed.exit.status);
}

}  // namespace kmi
