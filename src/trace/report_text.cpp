/*
 * Turns the plain figures of a trace report, and single records as they are followed, into text
 * for a terminal, coloured or not. format_report builds the whole report in one string, section
 * after section, with small helpers that each append to that string; follow_line builds one line
 * per record on its own. Texts taken from a trace arrive raw, so they go through terminal_safe
 * first, are then shortened and padded, and are styled last. That order matters: limits and column
 * widths must count what is shown, and colour codes must not count at all. Nothing here keeps
 * state between calls.
 */
#include "trace/report_text.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/display_text.hpp"
#include "mcp/console.hpp"

namespace kmi {
namespace {

// The last flag is set for kDimmed alone, which marks placeholders and times so that they recede
// behind the figures. kBad is for counts above zero and for texts that report trouble.
constexpr TextStyle kHeading{Color::kYellow, Background::kDefault, true, false};
constexpr TextStyle kCount{Color::kGreen, Background::kDefault, true, false};
constexpr TextStyle kBad{Color::kRed, Background::kDefault, true, false};
constexpr TextStyle kDimmed{Color::kDefault, Background::kDefault, false, true};
constexpr TextStyle kName{Color::kCyan, Background::kDefault, true, false};
constexpr TextStyle kLatency{Color::kBrightBlue, Background::kDefault, false, false};
constexpr TextStyle kRule{Color::kCyan, Background::kDefault, true, false};
constexpr TextStyle kErrorBadge{Color::kWhite, Background::kRed, true, false};
constexpr TextStyle kRiskBadge{Color::kBlack, Background::kYellow, true, false};
constexpr TextStyle kOkBadge{Color::kBlack, Background::kGreen, true, false};

// Bounds the rows of the session table; the sessions past it are only counted in a closing line.
constexpr size_t kMaxShownSessions = 1000;

// Starts with a newline, so each section is set off by a blank line and the section before it need
// only end its own last line.
void append_heading(std::string& out, std::string_view title, bool colours) {
  out += '\n';
  append_styled(out, std::string("\u2500\u2500\u2500 ") + std::string(title) + " \u2500\u2500\u2500",
                kHeading, colours);
  out += '\n';
}

// "  None." under a heading whose list is empty.
void append_none_line(std::string& out, bool colours) {
  out += "  ";
  append_styled(out, "None.", kDimmed, colours);
  out += '\n';
}

// Plain digits whatever the locale, without grouping, so that column widths depend on the number
// alone.
std::string count_text(uint64_t n) { return fmt::format_int(n).str(); }

// "1 request", "2 requests".
std::string plural(uint64_t n, std::string_view noun) {
  // Only adds an "s", so the noun must form its plural that way; zero takes the plural too, as in
  // "0 requests".
  return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s");
}

// Measures columns on the screen, not bytes, so that names outside ASCII still line up. A text
// already as wide as `width` comes back whole; the comparison also keeps the unsigned subtraction
// from wrapping around.
std::string pad_right(std::string_view text, size_t width) {
  std::string out(text);
  const size_t have = display_width(text);
  if (have < width) out.append(width - have, ' ');
  return out;
}

// As pad_right, with the spaces in front, for columns of numbers. A text that fills the width gets
// no space and so touches the column to its left.
std::string pad_left(std::string_view text, size_t width) {
  const size_t have = display_width(text);
  std::string out;
  if (have < width) out.append(width - have, ' ');
  out += text;
  return out;
}

// Cuts a shown text to `limit` characters, marking the cut with "…".
std::string shorten(std::string_view text, size_t limit) {
  // `limit` must be at least 1, since limit - 1 is unsigned. The mark takes one column of the
  // limit: with a limit of 40, a text 41 wide keeps a prefix of at most 39 and then the mark,
  // while one exactly 40 wide is left as it is.
  if (display_width(text) <= limit) return std::string(text);
  return std::string(display_prefix(text, limit - 1)) + "\u2026";
}

// Goes over the rows twice: first to find how wide the name column must be, then to write them.
// Without rows it writes a placeholder and no column titles.
void append_latency_table(std::string& out, std::string_view title, std::string_view column,
                          const std::vector<LatencyRow>& rows, bool colours) {
  append_heading(out, title, colours);
  if (rows.empty()) {
    out += "  ";
    append_styled(out, "None recorded.", kDimmed, colours);
    out += '\n';
    return;
  }
  constexpr size_t kMaxName = 40;
  size_t name_width = column.size();
  for (const LatencyRow& row : rows) {
    // Measures the name exactly as it is written below, escaped and cut; measuring the raw name
    // would put the columns out of line.
    name_width = std::max(name_width, display_width(shorten(terminal_safe(row.name), kMaxName)));
  }
  out += "  " + pad_right(column, name_width);
  // Each title has the same width of 10 as the cells under it; a change to one needs the same
  // change to the other.
  for (std::string_view h : {"CALLS", "ERRORS", "P50", "P95", "P99", "MAX"}) out += pad_left(h, 10);
  out += '\n';
  for (const LatencyRow& row : rows) {
    out += "  ";
    append_styled(out, pad_right(shorten(terminal_safe(row.name), kMaxName), name_width), kName,
                  colours);
    out += pad_left(count_text(row.calls), 10);
    // Padded before it is styled, because colour codes added first would be counted as part of the
    // width.
    const std::string errors = pad_left(count_text(row.errors), 10);
    append_styled(out, errors, row.errors > 0 ? kBad : TextStyle{}, colours);
    // Without a measured answer the percentiles are 0, which would read as a very fast answer, so
    // all four cells show a dash instead.
    if (row.answered == 0) {
      for (int i = 0; i < 4; ++i) append_styled(out, pad_left("-", 10), kDimmed, colours);
    } else {
      for (const uint64_t latency : {row.p50_us, row.p95_us, row.p99_us, row.max_us}) {
        append_styled(out, pad_left(duration_text(latency), 10), kLatency, colours);
      }
    }
    out += '\n';
  }
}


// The server's command line as one text, safe for a terminal: its words
// joined by spaces, a word that is empty or holds a space in quotes.
std::string command_text(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& word : argv) {
    if (!out.empty()) out += ' ';
    const bool quoted = word.empty() || word.find(' ') != std::string::npos;
    if (quoted) out += '"';
    out += terminal_safe(word);
    if (quoted) out += '"';
  }
  return out;
}

// A session by its run id, or "-" for one of an older trace.
std::string session_name(const SessionInfo& session) {
  return session.run.empty() ? std::string("-") : terminal_safe(session.run);
}

// The heading counts all the sessions, while the widths are measured only over the rows that will
// be written.
void append_sessions(std::string& out, const std::vector<SessionInfo>& sessions, bool colours) {
  append_heading(out, "\U0001F5C2 SESSIONS (" + count_text(sessions.size()) + ")", colours);
  const size_t shown = std::min(sessions.size(), kMaxShownSessions);
  // The starting widths are those of the titles RUN and STARTED. A missing start time is written
  // as "-", which fits in either, so it needs no measuring of its own.
  size_t run_width = 3;
  size_t started_width = 7;
  for (size_t i = 0; i < shown; ++i) {
    run_width = std::max(run_width, display_width(session_name(sessions[i])));
    started_width = std::max(started_width, display_width(terminal_safe(sessions[i].started)));
  }
  out += "  " + pad_right("RUN", run_width) + "  " + pad_right("STARTED", started_width) +
         pad_left("MESSAGES", 10) + pad_left("ERRORS", 10) + "  COMMAND\n";
  for (size_t i = 0; i < shown; ++i) {
    const SessionInfo& session = sessions[i];
    out += "  ";
    append_styled(out, pad_right(session_name(session), run_width), kName, colours);
    out += "  ";
    const std::string started = session.started.empty() ? "-" : terminal_safe(session.started);
    append_styled(out, pad_right(started, started_width), kDimmed, colours);
    out += pad_left(count_text(session.messages), 10);
    append_styled(out, pad_left(count_text(session.errors), 10),
                  session.errors > 0 ? kBad : TextStyle{}, colours);
    // The last column, so it is cut but not padded.
    out += "  " + shorten(command_text(session.argv), 60) + "\n";
  }
  if (sessions.size() > shown) {
    out += fmt::format("  ... and {} more\n", sessions.size() - shown);
  }
}

}  // namespace

std::string terminal_safe(std::string_view text) { return display_escaped(text); }

std::string duration_text(uint64_t microseconds) {
  // Nanoseconds in 64 bits reach 292 years; a latency beyond that (only a
  // damaged or forged record has one) is written here in the same form.
  constexpr uint64_t kMaxAsNanoseconds = static_cast<uint64_t>(INT64_MAX) / 1000;
  // Up to this bound the multiplication by 1000 cannot overflow the signed 64-bit count of
  // nanoseconds.
  if (microseconds <= kMaxAsNanoseconds) {
    return format_duration(std::chrono::nanoseconds(static_cast<int64_t>(microseconds) * 1000));
  }
  uint64_t whole = microseconds / 1'000'000;
  // Rounds the rest to the nearest hundredth of a second. A rest of 994,999 gives 99, but 995,000
  // gives 100, which has to be carried into the seconds below, or the text would end in ".100s".
  uint64_t hundredths = (microseconds % 1'000'000 + 5'000) / 10'000;
  if (hundredths == 100) {
    ++whole;
    hundredths = 0;
  }
  return fmt::format("{}.{:02}s", whole, hundredths);
}

std::string format_report(const ReportFigures& f, std::string_view path, bool colours) {
  std::string out;
  std::string title = "\U0001F4CA TRACE REPORT: " + terminal_safe(path);
  if (f.chosen) title += " (session " + session_name(*f.chosen) + ")";
  append_heading(out, title, colours);

  out += "  Records: ";
  append_styled(out, count_text(f.records), kCount, colours);
  // Without a span the two times are left out as well, not only the length between them.
  if (f.span_ns) {
    out += "  |  Span: " + format_duration(std::chrono::nanoseconds(*f.span_ns));
    out += " (" + terminal_safe(f.first_ts) + " \u2192 " + terminal_safe(f.last_ts) + ")";
  }
  out += '\n';

  // Pointers, so that the totals are not copied into the pairs. The labels are padded to 11
  // columns: "to_server:" is the longest with 10, which leaves one space before its figures; the
  // stderr line below uses the same width.
  for (const auto& [dir, totals] :
       {std::pair<std::string_view, const DirectionTotals*>{"to_server", &f.to_server},
        std::pair<std::string_view, const DirectionTotals*>{"to_agent", &f.to_agent}}) {
    out += fmt::format("  {:<11}{}, {}, {}, {} invalid\n", std::string(dir) + ":",
                       plural(totals->requests, "request"), plural(totals->responses, "response"),
                       plural(totals->notifications, "notification"), totals->invalid);
  }
  out += fmt::format("  {:<11}{}\n", "stderr:", plural(f.stderr_lines, "line"));

  // Writes one labelled count and then either the separator or the line's end, so exactly the last
  // counter of a line must pass true. Any count above zero is shown as bad.
  const auto counter = [&](std::string_view label, uint64_t n, bool last_one) {
    out += label;
    append_styled(out, count_text(n), n > 0 ? kBad : kCount, colours);
    out += last_one ? "\n" : "  |  ";
  };
  out += "  ";
  counter("Unanswered requests: ", f.unanswered, false);
  counter("Unmatched responses: ", f.unmatched, false);
  counter("Dropped records: ", f.lost, true);
  // The line appears when any of the three is above zero, and then shows the first two even if one
  // of them is 0.
  if (f.malformed > 0 || f.unknown > 0 || f.oversized > 0) {
    out += "  ";
    counter("Malformed lines skipped: ", f.malformed, false);
    // Ends the line itself when no counter for oversized lines follows.
    counter("Unknown lines: ", f.unknown, f.oversized == 0);
    if (f.oversized > 0) counter("Lines over 16 MiB skipped: ", f.oversized, true);
  }

  // With one session, or one chosen, the table would add nothing to the title and the figures.
  if (!f.chosen && f.sessions.size() > 1) append_sessions(out, f.sessions, colours);

  append_heading(out, "\u26A0\uFE0F INVALID LINES (" + count_text(f.invalid) + ")", colours);
  if (f.invalid == 0) {
    out += "  ";
    append_styled(out, "None: every line was a JSON-RPC message.", kDimmed, colours);
    out += '\n';
  } else {
    for (const ShownInvalidLine& line : f.invalid_shown) {
      out += "  " + terminal_safe(line.dir) + ": ";
      append_styled(out, shorten(terminal_safe(line.text), 100), kBad, colours);
      out += '\n';
    }
    // The figures keep only the first few lines but count them all: 12 invalid lines with 5 kept
    // give "... and 7 more". Alerts and findings below are closed the same way.
    if (f.invalid > f.invalid_shown.size()) {
      out += fmt::format("  ... and {} more\n", f.invalid - f.invalid_shown.size());
    }
  }

  append_latency_table(out, "\u23F1 METHODS", "METHOD", f.methods, colours);
  append_latency_table(out, "\U0001F527 TOOLS", "TOOL", f.tools, colours);

  append_heading(out, "\U0001F6A8 ALERTS (" + count_text(f.alert_count) + ")", colours);
  if (f.alerts.empty()) {
    append_none_line(out, colours);
  }
  for (const ShownAlert& alert : f.alerts) {
    out += "  [";
    append_styled(out, terminal_safe(alert.ts), kDimmed, colours);
    out += "] ";
    append_styled(out, terminal_safe(alert.tool), kName, colours);
    out += ": ";
    append_styled(out, terminal_safe(alert.rule), kBad, colours);
    out += '\n';
  }
  if (f.alert_count > f.alerts.size()) {
    out += fmt::format("  ... and {} more\n", f.alert_count - f.alerts.size());
  }

  append_heading(out, "\U0001F6E1 FINDINGS (" + count_text(f.finding_count) + ")", colours);
  if (f.findings.empty()) {
    append_none_line(out, colours);
  }
  for (const ShownFinding& shown : f.findings) {
    out += "  [";
    append_styled(out, terminal_safe(shown.ts), kDimmed, colours);
    out += "] ";
    append_styled(out, terminal_safe(shown.subject), kName, colours);
    out += ": ";
    append_styled(out, terminal_safe(shown.finding.rule), kBad, colours);
    out += " at " + terminal_safe(shown.finding.where);
    // This subject belongs to the finding itself and is optional, unlike shown.subject above,
    // which names the tool or method.
    if (!shown.finding.subject.empty()) out += " (" + terminal_safe(shown.finding.subject) + ")";
    if (!shown.finding.excerpt.empty()) {
      out += ": \"" + shorten(terminal_safe(shown.finding.excerpt), 100) + "\"";
    }
    out += '\n';
  }
  if (f.finding_count > f.findings.size()) {
    out += fmt::format("  ... and {} more\n", f.finding_count - f.findings.size());
  }

  if (!f.http_sessions.empty()) {
    append_heading(out, "\U0001F310 HTTP SESSIONS", colours);
    for (const HttpSessionRow& row : f.http_sessions) {
      out += "  ";
      append_styled(out, row.session.empty() ? std::string("(no session)") : "session " + terminal_safe(row.session),
                    kName, colours);
      out += fmt::format(": {} messages, {} tool calls", count_text(row.messages), count_text(row.tool_calls));
      // "HTTP" is written once, before all the statuses, which the map yields in ascending order,
      // as in "; HTTP 200 ×3 404 ×1".
      if (!row.statuses.empty()) out += "; HTTP";
      for (const auto& [status, count] : row.statuses) {
        out += fmt::format(" {} \u00d7{}", status, count_text(count));
      }
      out += '\n';
    }
  }

  append_heading(out, "\U0001F50D NEWEST TOOL CALLS", colours);
  if (f.newest_tool_calls.empty()) {
    out += "  ";
    append_styled(out, "No tool calls recorded.", kDimmed, colours);
    out += '\n';
  }
  for (const ShownToolCall& call : f.newest_tool_calls) {
    out += "  ";
    // An error outranks alerts for the badge, but the alerts are still listed under the call. The
    // last badge means neither was recorded, which includes a call not yet answered.
    if (call.error) {
      append_styled(out, " \u274C ERROR ", kErrorBadge, colours);
    } else if (!call.alerts.empty()) {
      append_styled(out, " \u26A0\uFE0F RISK ", kRiskBadge, colours);
    } else {
      append_styled(out, " \u2705 OK ", kOkBadge, colours);
    }
    out += " [";
    append_styled(out, terminal_safe(call.ts), kDimmed, colours);
    out += "] ";
    append_styled(out, terminal_safe(call.tool), kName, colours);
    out += " (";
    append_styled(out,
                  call.latency_us ? duration_text(*call.latency_us) : std::string("unanswered"),
                  kLatency, colours);
    out += ")";
    if (call.http_status != 0) out += fmt::format(" HTTP {}", call.http_status);
    out += "\n";
    if (!call.alerts.empty()) {
      std::string joined;
      for (const std::string& alert : call.alerts) {
        if (!joined.empty()) joined += ", ";
        joined += terminal_safe(alert);
      }
      out += "     \u2514\u2500\u2500 Security Alerts: ";
      append_styled(out, joined, kBad, colours);
      out += '\n';
    }
  }
  std::string rule;
  // Appended piece by piece because the character takes several bytes in UTF-8, so the string
  // constructor that repeats a single char cannot make it.
  for (int i = 0; i < 80; ++i) rule += "\u2550";
  append_styled(out, rule, kRule, colours);
  out += '\n';
  return out;
}

// Returns the record as one line with its newline, or an empty string when there is nothing to
// print. Fields are separated by two spaces, and an absent one leaves no gap, so a field's
// position in the line is not fixed.
std::string follow_line(const RecordFields& r) {
  std::string out = terminal_safe(r.ts);
  if (!r.run.empty()) out += "  " + terminal_safe(r.run);
  if (r.kind == "start") {
    // An older trace holds one session: its start needs no line.
    if (r.run.empty()) return {};
    return out + "  start  " + shorten(command_text(r.argv), 200) + "\n";
  }
  // These two kinds stand for records that are not there, so they return early with only a count.
  if (r.kind == "dropped") return out + "  dropped " + count_text(r.count) + " records\n";
  if (r.kind == "gap") return out + "  gap  " + plural(r.count, "record") + " lost\n";
  out += "  " + terminal_safe(r.dir) + "  " + terminal_safe(r.kind);
  if (!r.method.empty()) out += "  " + terminal_safe(r.method);
  if (!r.tool.empty()) out += "  " + terminal_safe(r.tool);
  if (r.known_kind == RecordKind::kExchange) {
    out += "  " + terminal_safe(r.http.method) + " " + terminal_safe(r.http.path);
  }
  if (r.latency_us) out += "  " + duration_text(*r.latency_us);
  if (r.http.status != 0) out += "  HTTP " + std::to_string(r.http.status);
  if (!r.http.session.empty()) out += "  session " + terminal_safe(r.http.session);
  if (r.unmatched) out += "  unmatched";
  if (r.error) out += "  ERROR";
  // Alerts and the rules of findings look alike here; where a finding was made and its excerpt
  // appear only in the full report.
  for (const std::string& alert : r.alerts) out += "  [" + terminal_safe(alert) + "]";
  for (const RecordFinding& finding : r.findings) out += "  [" + terminal_safe(finding.rule) + "]";
  // Only these two kinds show their text, escaped before it is cut so that the limit holds for
  // what is displayed.
  if ((r.kind == "invalid" || r.kind == "stderr") && !r.text.empty()) {
    out += "  " + shorten(terminal_safe(r.text), 200);
  }
  return out + "\n";
}

}  // namespace kmi
