/*
 * Builds terminal text as strings first and writes it out last. banner_text and dashboard_text
 * assemble whole lines through append_styled, which alone decides whether escape codes appear.
 * print_banner and render_dashboard pass those strings to print_lines. The colour choice is made
 * once per process and handed down as a flag, so the text builders never consult the environment.
 */
#include "mcp/console.hpp"

#include <fmt/format.h>

#include "platform/os.hpp"
#include "platform/terminal.hpp"

namespace kmi {
namespace {

constexpr TextStyle kRule{Color::kCyan, Background::kDefault, /*bold=*/true, /*dimmed=*/false};
constexpr TextStyle kTitle{Color::kCyan, Background::kDefault, true, false};
constexpr TextStyle kTagline{Color::kWhite, Background::kDefault, false, false};
constexpr TextStyle kHeading{Color::kYellow, Background::kDefault, true, false};
constexpr TextStyle kFrameCount{Color::kGreen, Background::kDefault, true, false};
constexpr TextStyle kErrorCount{Color::kRed, Background::kDefault, true, false};
constexpr TextStyle kDimmed{Color::kDefault, Background::kDefault, false, true};
constexpr TextStyle kErrorBadge{Color::kWhite, Background::kRed, true, false};
constexpr TextStyle kRiskBadge{Color::kBlack, Background::kYellow, true, false};
constexpr TextStyle kOkBadge{Color::kBlack, Background::kGreen, true, false};
constexpr TextStyle kMethod{Color::kCyan, Background::kDefault, true, false};
constexpr TextStyle kLatency{Color::kBrightBlue, Background::kDefault, false, false};
constexpr TextStyle kAlerts{Color::kRed, Background::kDefault, true, false};

// 80 box-drawing double horizontals, U+2550.
std::string rule_text() {
  std::string rule;
  // U+2550 takes three bytes in UTF-8, so 80 of them fill 240 bytes and the loop never has to grow
  // the string.
  rule.reserve(80 * 3);
  for (int i = 0; i < 80; ++i) rule += "\u2550";
  return rule;
}

// The line feed follows the reset, so no style is left open across the line boundaries at which
// print_lines splits.
void append_styled_line(std::string& out, std::string_view text, TextStyle style, bool colours) {
  append_styled(out, text, style, colours);
  out += '\n';
}

void append_frame(std::string& out, const McpFrame& frame, bool colours) {
  out += "  ";
  // An error outranks alerts: a frame with both gets the ERROR badge, and its alerts are still
  // listed on the second line below.
  if (frame.is_error) {
    append_styled(out, " \u274C ERROR ", kErrorBadge, colours);
  } else if (!frame.security_alerts.empty()) {
    append_styled(out, " \u26A0\uFE0F RISK ", kRiskBadge, colours);
  } else {
    append_styled(out, " \u2705 OK ", kOkBadge, colours);
  }
  out += " [";
  append_styled(out, frame.timestamp, kDimmed, colours);
  out += "] ";
  append_styled(out, frame.method, kMethod, colours);
  out += " (";
  append_styled(out, fmt::format_int(frame.latency_us).str(), kLatency, colours);
  out += " \u00B5s)\n";

  if (!frame.security_alerts.empty()) {
    std::string alerts;
    for (const std::string& alert : frame.security_alerts) {
      if (!alerts.empty()) alerts += ", ";
      alerts += alert;
    }
    out += "     \u2514\u2500\u2500 Security Alerts: ";
    append_styled_line(out, alerts, kAlerts, colours);
  }
}

}  // namespace

void append_styled(std::string& out, std::string_view text, TextStyle style, bool colours) {
  std::string codes;
  const auto add = [&codes](int code) {
    if (!codes.empty()) codes += ';';
    codes += fmt::format_int(code).c_str();
  };
  if (style.bold) add(1);
  if (style.dimmed) add(2);
  // Defaults are skipped because their value 0 is the SGR reset: added after bold, it would cancel
  // it. kErrorBadge, for example, yields "1;41;37".
  if (style.background != Background::kDefault) add(static_cast<int>(style.background));
  if (style.foreground != Color::kDefault) add(static_cast<int>(style.foreground));

  if (!colours || codes.empty()) {
    out += text;
    return;
  }
  out += "\x1b[";
  out += codes;
  out += 'm';
  out += text;
  out += "\x1b[0m";
}

bool colours_wanted(const std::optional<std::string>& clicolor_force,
                    const std::optional<std::string>& no_color,
                    const std::optional<std::string>& clicolor, bool stdout_is_terminal) {
  // The order of the tests is the precedence: with CLICOLOR_FORCE=1 and NO_COLOR=1 colours are on.
  // A force value of "0" or "" does not switch them off, it only falls through to the next test.
  if (clicolor_force && !clicolor_force->empty() && *clicolor_force != "0") return true;
  if (no_color && !no_color->empty()) return false;
  if (clicolor && *clicolor == "0") return false;
  return stdout_is_terminal;
}

bool console_colours() {
  // Initialisation of a local static runs once even with concurrent first callers.
  static const bool colours =
      colours_wanted(environment_variable("CLICOLOR_FORCE"), environment_variable("NO_COLOR"),
                     environment_variable("CLICOLOR"), stdout_is_terminal());
  return colours;
}

std::string banner_text(bool colours) {
  const std::string rule = rule_text();
  std::string out;
  append_styled_line(out, rule, kRule, colours);
  append_styled_line(out,
                     "       \u26A1 TORVENDAL KELMARION MCP INSPECTOR & AI AGENT PROTOCOL DEBUGGER        ",
                     kTitle, colours);
  append_styled_line(out,
                     "          Sub-Millisecond Native Engine | Zero-Cloud | Real-Time Mitm Sniffer    ",
                     kTagline, colours);
  append_styled_line(out, rule, kRule, colours);
  return out;
}

std::string dashboard_text(const FrameRingBuffer& ring, bool colours) {
  // Pushes may go on between these loads, so the counters can be a few frames apart. As an example
  // of the average, 3000 us over 2 frames prints as 1.500 ms, and no frames at all as 0.000 ms.
  const uint64_t frames = ring.total_interceptions();
  const uint64_t errors = ring.error_count();
  const uint64_t latency_us = ring.total_latency_us();
  // From the three loads above, not from fresh ones, so that the line is
  // computed from one reading of each counter.
  const double average_ms = FrameRingBuffer::average_latency_ms(latency_us, frames);
  // These are copies, newest first. There can be fewer than five even when more were counted,
  // since recent() skips a slot whose claimed frame is not in place yet.
  const std::vector<McpFrame> newest = ring.recent(5);

  std::string out = "\n";
  append_styled_line(out, "\u2500\u2500\u2500 \U0001F4CA LIVE PROTOCOL TELEMETRY \u2500\u2500\u2500", kHeading,
                     colours);
  out += "  Total Interceptions: ";
  append_styled(out, fmt::format_int(frames).str(), kFrameCount, colours);
  out += "  |  Errors: ";
  append_styled(out, fmt::format_int(errors).str(), kErrorCount, colours);
  out += fmt::format("  |  Avg Latency: {:.3f} ms\n", average_ms);

  out += '\n';
  append_styled_line(out,
                     "\u2500\u2500\u2500 \U0001F50D RECENT MCP FRAMES & TOOL CALLS \u2500\u2500\u2500",
                     kHeading, colours);
  if (newest.empty()) {
    out += "  ";
    append_styled_line(out, "No MCP frames captured yet. Waiting for incoming agent traffic...", kDimmed,
                       colours);
  } else {
    for (const McpFrame& frame : newest) append_frame(out, frame, colours);
  }
  append_styled_line(out, rule_text(), kRule, colours);
  return out;
}

void print_lines(std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Counting the line feed in keeps the length at least 1, so the loop always advances: "a\nb\n"
    // goes out as "a\n", then "b\n".
    const size_t length = end == std::string_view::npos ? text.size() : end + 1;
    write_stdout(text.substr(0, length));  // a failed console write is dropped
    text.remove_prefix(length);
  }
}

// The temporary string lives until print_lines returns, so the view into it stays valid.
void print_banner() { print_lines(banner_text(console_colours())); }

// The text is complete before the first write, so a slow terminal never holds up a push on a
// slot's lock.
void render_dashboard(const FrameRingBuffer& ring) { print_lines(dashboard_text(ring, console_colours())); }

}  // namespace kmi
