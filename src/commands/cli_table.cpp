#include "commands/cli_table.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "replay/replay_match.hpp"
#include "replay/replay_options.hpp"

namespace kmi {
namespace {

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

}  // namespace

std::span<const CommandDef> cli_commands() { return kCommands; }

}  // namespace kmi
