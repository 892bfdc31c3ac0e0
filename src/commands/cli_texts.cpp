#include "commands/cli_texts.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace kmi {
namespace {

struct Row {
  std::string left;
  std::string right;
};

// A help section: the heading, then each row with its text in one column.
void append_section(std::string& out, std::string_view heading, const std::vector<Row>& rows) {
  size_t width = 0;
  for (const Row& row : rows) width = std::max(width, row.left.size());
  out += '\n';
  out += heading;
  out += '\n';
  for (const Row& row : rows) {
    out += "  ";
    out += row.left;
    out.append(width - row.left.size() + 2, ' ');
    out += row.right;
    out += '\n';
  }
}

std::string option_syntax(const ArgDef& arg) {
  std::string text;
  // A long-only option keeps the short flag's place, so the long flags align.
  text += arg.short_flag ? std::string("-") + arg.short_flag + ", " : std::string(4, ' ');
  text += "--";
  text += arg.long_flag;
  if (arg.form == ArgForm::kOption) {
    text += ' ';
    text += value_syntax(arg);
  }
  return text;
}

}  // namespace

std::string value_syntax(const ArgDef& arg) {
  std::string name(arg.value_name);
  switch (arg.form) {
    case ArgForm::kPositional:
      return arg.required ? "<" + name + ">" : "[" + name + "]";
    case ArgForm::kTrailing:
      return (arg.required ? "<" + name + ">" : "[" + name + "]") + "...";
    case ArgForm::kOption:
      return "<" + name + ">";
    case ArgForm::kFlag:
      return {};
  }
  return name;
}

std::string usage_line(std::string_view bin, const CommandDef* command) {
  std::string line(bin);
  if (command == nullptr) return line + " [COMMAND]";
  line += ' ';
  line += command->name;
  if (!command->subcommands.empty()) return line + " <COMMAND>";
  const bool has_options =
      std::any_of(command->args.begin(), command->args.end(),
                  [](const ArgDef& a) { return is_option(a); });
  if (has_options) line += " [OPTIONS]";
  for (const ArgDef& arg : command->args) {
    if (is_option(arg)) continue;
    line += ' ';
    line += value_syntax(arg);
  }
  return line;
}

std::string program_help(std::string_view bin) {
  std::string out(kAbout);
  out += "\n\nUsage: ";
  out += usage_line(bin, nullptr);
  out += '\n';
  std::vector<Row> commands;
  for (const CommandDef& c : cli_commands()) commands.push_back({std::string(c.name), std::string(c.about)});
  append_section(out, "Commands:", commands);
  append_section(out, "Options:", {{"-h, --help", "Print help"}, {"-V, --version", "Print version"}});
  return out;
}

std::string command_help(std::string_view bin, const CommandDef& command) {
  std::string out(command.about);
  if (!command.subcommands.empty()) {
    out += "\n\nUsage: ";
    out += bin;
    out += ' ';
    out += command.name;
    out += " <COMMAND>\n";
    std::vector<Row> commands;
    for (const CommandDef& c : command.subcommands)
      commands.push_back({std::string(c.name), std::string(c.about)});
    append_section(out, "Commands:", commands);
    append_section(out, "Options:", {{"-h, --help", "Print help"}});
    return out;
  }
  out += "\n\nUsage: ";
  out += usage_line(bin, &command);
  out += '\n';
  std::vector<Row> arguments;
  std::vector<Row> options;
  for (const ArgDef& arg : command.args) {
    if (is_option(arg)) {
      std::string text(arg.help);
      if (arg.default_port) text += " [default: " + std::to_string(*arg.default_port) + "]";
      options.push_back({option_syntax(arg), text});
    } else {
      arguments.push_back({value_syntax(arg), std::string(arg.help)});
    }
  }
  if (command.has_help_flag) options.push_back({"-h, --help", "Print help"});
  if (!arguments.empty()) append_section(out, "Arguments:", arguments);
  if (!options.empty()) append_section(out, "Options:", options);
  return out;
}

}  // namespace kmi
