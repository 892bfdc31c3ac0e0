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
#include "platform/os.hpp"
#include "replay/replay_match.hpp"
#include "replay/replay_options.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"

namespace kmi {
namespace {

// ---- The table -------------------------------------------------------------

constexpr std::string_view kProgramName = "kelmarion_mcp_inspector";
constexpr std::string_view kAbout =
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

bool is_option(const ArgDef& arg) {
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

// Options come before CMD: every word from CMD on belongs to the server's
// command line, so a server's own --record or --pin is never taken for ours.
constexpr ArgDef kInspectArgs[] = {
    {"record", ArgForm::kOption, 0, "record", "FILE", false, std::nullopt, ValueKind::kText,
     "Record every message to FILE, paired and timed (JSON lines)"},
    {"no-redact", ArgForm::kFlag, 0, "no-redact", "", false, std::nullopt, ValueKind::kText,
     "Keep secrets in the record instead of redacting them", "record"},
    {"pin", ArgForm::kOption, 0, "pin", "FILE", false, std::nullopt, ValueKind::kText,
     "Check the server's tools against the pin FILE, writing it if absent", "record"},
    {"cmd", ArgForm::kPositional, 0, "", "CMD", true, std::nullopt, ValueKind::kText,
     "The executable command to spawn (e.g. node, python, or binary)"},
    {"args", ArgForm::kTrailing, 0, "", "ARGS", false, std::nullopt, ValueKind::kText,
     "Arguments for the command"},
};

constexpr ArgDef kViewArgs[] = {
    {"follow", ArgForm::kFlag, 0, "follow", "", false, std::nullopt, ValueKind::kText,
     "Keep reading as the file grows, until Ctrl-C"},
    {"session", ArgForm::kOption, 0, "session", "ID", false, std::nullopt, ValueKind::kText,
     "Report one session: its run ID, or \"last\" for the newest"},
    {"html", ArgForm::kOption, 0, "html", "OUT", false, std::nullopt, ValueKind::kText,
     "Write the trace as one HTML page to OUT ('-': standard output)"},
    {"file", ArgForm::kPositional, 0, "", "FILE", true, std::nullopt, ValueKind::kText,
     "The record that inspect --record wrote"},
};

constexpr ArgDef kProxyArgs[] = {
    {"port", ArgForm::kOption, 'p', "port", "PORT", false, kDefaultProxyPort, ValueKind::kPort,
     "Port to bind the Mitm proxy to"},
    {"upstream", ArgForm::kOption, 0, "upstream", "URL", false, std::nullopt, ValueKind::kText,
     "Forward every request to the MCP server at URL (http:// or https://)"},
    {"header", ArgForm::kOption, 0, "header", "NAME: VALUE", false, std::nullopt, ValueKind::kText,
     "Add or replace a request header toward the upstream (repeatable)", "upstream", true},
    {"upstream-ca", ArgForm::kOption, 0, "upstream-ca", "FILE", false, std::nullopt, ValueKind::kText,
     "Also trust the CA certificates in FILE (PEM) for an https:// upstream", "upstream"},
    {"record", ArgForm::kOption, 0, "record", "FILE", false, std::nullopt, ValueKind::kText,
     "Record every message forwarded to FILE, paired and timed (JSON lines)", "upstream"},
    {"no-redact", ArgForm::kFlag, 0, "no-redact", "", false, std::nullopt, ValueKind::kText,
     "Keep secrets in recorded message bodies instead of redacting them", "record"},
    {"pin", ArgForm::kOption, 0, "pin", "FILE", false, std::nullopt, ValueKind::kText,
     "Check the server's tools against the pin FILE, writing it if absent", "record"},
};

constexpr ArgDef kHelpArgs[] = {
    {"command", ArgForm::kTrailing, 0, "", "COMMAND", false, std::nullopt, ValueKind::kText,
     "Print help for the subcommand(s)"},
};

constexpr std::string_view kHelpCommand = "help";

// ---- replay ----

std::optional<std::string> check_session(std::string_view value) {
  if (value.empty()) return "a session is a run's id or 'last'";
  return std::nullopt;
}
std::optional<std::string> check_order(std::string_view value) {
  if (value == "key" || value == "strict") return std::nullopt;
  return "the order is 'key' or 'strict'";
}
std::optional<std::string> check_pointer(std::string_view value) {
  if (!value.empty() && is_json_pointer(value)) return std::nullopt;
  return "not a JSON Pointer (such as /params/arguments/when)";
}
std::optional<std::string> check_on_miss(std::string_view value) {
  if (value == "error" || value == "passthrough") return std::nullopt;
  return "a miss is answered with 'error' or 'passthrough'";
}
std::optional<std::string> check_duration(std::string_view value) {
  if (parse_duration_ms(value)) return std::nullopt;
  return "a duration is written like 500ms, 10s or 2m (at most a day)";
}
constexpr double kMaxRate = 1'000'000;
constexpr double kMaxSpeed = 10'000;
constexpr double kMaxSessions = 1000;
std::optional<std::string> check_rate(std::string_view value) {
  if (parse_positive_number(value, kMaxRate)) return std::nullopt;
  return "a rate is requests per second, above 0 and at most 1000000";
}
std::optional<std::string> check_speed(std::string_view value) {
  if (parse_positive_number(value, kMaxSpeed)) return std::nullopt;
  return "a speed is a factor above 0 and at most 10000 (2 plays twice as fast)";
}
std::optional<std::string> check_sessions(std::string_view value) {
  const std::optional<double> n = parse_positive_number(value, kMaxSessions);
  if (n && *n == static_cast<double>(static_cast<uint32_t>(*n))) return std::nullopt;
  return "sessions are a whole number from 1 to 1000";
}

// The options every replay subcommand has, then each one's own.
constexpr ArgDef kReplaySessionArg = {
    "session", ArgForm::kOption, 0, "session", "ID", false, std::nullopt, ValueKind::kText,
    "The recorded session to replay: a run's id, or 'last' [default: last]", {}, false,
    check_session};
constexpr ArgDef kReplayOrderArg = {
    "order", ArgForm::kOption, 0, "order", "ORDER", false, std::nullopt, ValueKind::kText,
    "'key': like requests first in, first out; 'strict': the recorded order [default: key]", {},
    false, check_order};
constexpr ArgDef kReplayIgnoreArg = {
    "ignore", ArgForm::kOption, 0, "ignore", "POINTER", false, std::nullopt, ValueKind::kText,
    "Leave this JSON Pointer into the message out of matching and comparing (repeatable)", {},
    true, check_pointer};
constexpr ArgDef kReplayTraceArg = {"trace", ArgForm::kPositional, 0, "", "TRACE", true,
                                    std::nullopt, ValueKind::kText,
                                    "The trace that inspect --record wrote"};
constexpr ArgDef kReplayTimeoutArg = {
    "timeout", ArgForm::kOption, 0, "timeout", "D", false, std::nullopt, ValueKind::kText,
    "How long an answer may take [default: 10s]", {}, false, check_duration};
constexpr ArgDef kReplayJsonArg = {"json", ArgForm::kFlag, 0, "json", "", false, std::nullopt,
                                   ValueKind::kText, "Write the report as one JSON document"};
constexpr ArgDef kReplayCmdArg = {"cmd", ArgForm::kPositional, 0, "", "CMD", true, std::nullopt,
                                  ValueKind::kText, "The server to run, after --"};
constexpr ArgDef kReplayArgsArg = {"args", ArgForm::kTrailing, 0, "", "ARGS", false, std::nullopt,
                                   ValueKind::kText, "Arguments for the command"};

constexpr ArgDef kReplayServeArgs[] = {
    kReplaySessionArg,
    kReplayOrderArg,
    kReplayIgnoreArg,
    {"on-miss", ArgForm::kOption, 0, "on-miss", "WHAT", false, std::nullopt, ValueKind::kText,
     "A request the trace cannot answer: 'error' (naming the nearest recorded one) or "
     "'passthrough' to CMD [default: error]",
     {}, false, check_on_miss},
    kReplayTraceArg,
    {"cmd", ArgForm::kPositional, 0, "", "CMD", false, std::nullopt, ValueKind::kText,
     "With --on-miss passthrough: the real server, after --"},
    kReplayArgsArg,
};

constexpr ArgDef kReplayVerifyArgs[] = {
    kReplaySessionArg, kReplayOrderArg, kReplayIgnoreArg, kReplayTimeoutArg,
    kReplayJsonArg,    kReplayTraceArg, kReplayCmdArg,    kReplayArgsArg,
};

constexpr ArgDef kReplayLoadArgs[] = {
    kReplaySessionArg,
    kReplayOrderArg,
    kReplayIgnoreArg,
    {"sessions", ArgForm::kOption, 0, "sessions", "N", false, std::nullopt, ValueKind::kText,
     "Server processes, one session each [default: 1]", {}, false, check_sessions},
    {"rate", ArgForm::kOption, 0, "rate", "R", false, std::nullopt, ValueKind::kText,
     "Requests per second over all sessions, the trace's requests in turn", {}, false,
     check_rate},
    {"speed", ArgForm::kOption, 0, "speed", "X", false, std::nullopt, ValueKind::kText,
     "Play each session at the recorded times, X times as fast [default: 1]", {}, false,
     check_speed},
    {"duration", ArgForm::kOption, 0, "duration", "D", false, std::nullopt, ValueKind::kText,
     "How long to send [default: one play of the trace; with --rate 10s]", {}, false,
     check_duration},
    kReplayTimeoutArg,
    kReplayJsonArg,
    kReplayTraceArg,
    kReplayCmdArg,
    kReplayArgsArg,
};

uint64_t duration_or(const ArgValues& v, std::string_view id, uint64_t fallback) {
  const std::optional<std::string> text = v.optional_text(id);
  return text ? parse_duration_ms(*text).value_or(fallback) : fallback;
}

ReplayCommand replay_command(const ArgValues& v, ReplayAction action) {
  ReplayCommand c;
  c.action = action;
  c.trace = v.text("trace");
  if (v.has("session")) c.session = v.text("session");
  c.strict_order = v.text("order") == "strict";
  c.ignore = v.list("ignore");
  c.passthrough = v.text("on-miss") == "passthrough";
  c.json = v.has("json");
  if (v.has("sessions")) c.sessions = static_cast<uint32_t>(*parse_positive_number(v.text("sessions"), kMaxSessions));
  if (v.has("rate")) c.rate = parse_positive_number(v.text("rate"), kMaxRate);
  if (v.has("speed")) c.speed = parse_positive_number(v.text("speed"), kMaxSpeed);
  if (v.has("duration")) c.duration_ms = duration_or(v, "duration", 0);
  c.timeout_ms = duration_or(v, "timeout", c.timeout_ms);
  c.cmd = v.text("cmd");
  c.args = v.list("args");
  return c;
}

const CommandDef kReplayCommands[] = {
    {"serve", "Answer as the trace's server did, on stdio", kReplayServeArgs, true,
     [](const ArgValues& v) -> CliCommand { return replay_command(v, ReplayAction::kServe); },
     {}, 1,
     [](const ArgValues& v) -> std::optional<std::string> {
       const bool passthrough = v.text("on-miss") == "passthrough";
       if (passthrough && !v.has("cmd"))
         return "--on-miss passthrough needs the server to pass to: -- <CMD> [ARGS]...";
       if (!passthrough && v.has("cmd"))
         return "a server command is only taken with --on-miss passthrough";
       return std::nullopt;
     }},
    {"verify", "Run a server on the trace's requests and compare its answers", kReplayVerifyArgs,
     true, [](const ArgValues& v) -> CliCommand { return replay_command(v, ReplayAction::kVerify); },
     {}, 1},
    {"load", "Drive servers with the trace's requests at a set rate and measure latency",
     kReplayLoadArgs, true,
     [](const ArgValues& v) -> CliCommand { return replay_command(v, ReplayAction::kLoad); }, {},
     1,
     [](const ArgValues& v) -> std::optional<std::string> {
       if (v.has("rate") && v.has("speed"))
         return "the argument '--rate <R>' cannot be used with '--speed <X>'";
       return std::nullopt;
     }},
};

const CommandDef kCommands[] = {
    {"test", "Run self-contained verification test and benchmark", {}, true,
     [](const ArgValues&) -> CliCommand { return TestCommand{}; }},
    {"inspect", "Intercept and inspect an external MCP server process over stdio", kInspectArgs,
     true,
     [](const ArgValues& v) -> CliCommand {
       return InspectCommand{v.text("cmd"), v.list("args"), v.optional_text("record"),
                             !v.has("no-redact"), v.optional_text("pin")};
     }},
    {"view", "Print the report of a record, or follow it as it grows", kViewArgs, true,
     [](const ArgValues& v) -> CliCommand {
       return ViewCommand{v.text("file"), v.has("follow"), v.optional_text("session"),
                          v.optional_text("html")};
     }},
    {"proxy", "Start transparent Mitm HTTP/JSON-RPC inspection proxy", kProxyArgs, true,
     [](const ArgValues& v) -> CliCommand {
       return ProxyCommand{v.port("port"),          v.optional_text("upstream"), v.list("header"),
                           v.optional_text("upstream-ca"), v.optional_text("record"),   !v.has("no-redact"),
                           v.optional_text("pin")};
     }},
    {"mock", "Run the built-in fast mock MCP server on stdio", {}, true,
     [](const ArgValues&) -> CliCommand { return MockCommand{}; }},
    {"replay", "Serve, verify or load-test with a recorded trace", {}, true, nullptr,
     kReplayCommands},
    {kHelpCommand, "Print this message or the help of the given subcommand(s)", kHelpArgs, false,
     nullptr},
};

// ---- Texts generated from the table -----------------------------------------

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
  for (const CommandDef& c : kCommands) commands.push_back({std::string(c.name), std::string(c.about)});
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

// ---- Parsing ----------------------------------------------------------------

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
  for (const CommandDef& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

std::string similar_command_tip(std::string_view word) {
  for (const CommandDef& c : kCommands) {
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
