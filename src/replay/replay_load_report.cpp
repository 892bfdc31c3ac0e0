/*
 * Turns the figures of a finished load into the text report or the one-line JSON document.
 * merge_stats first folds each session's LoadStats into a total; load_report_text and
 * load_report_json then only read the LoadReport and build a string. The names of methods and
 * tools stay outside the statistics and are joined to their histograms by index, so both lists
 * must be in the same order. The format functions at the end give counts, times and rates one look
 * in the text.
 */
#include "replay/replay_load_report.hpp"

#include <algorithm>
#include <cstdio>

#include "json/protocol.hpp"
#include "replay/replay_session.hpp"
#include "trace/view.hpp"

namespace kmi {
namespace {

using std::chrono::nanoseconds;

// Decimal megabytes, not 1024-based: 1,500,000 bytes give "1.5 MB".
std::string format_megabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

// Histogram values are nanoseconds; dividing as double keeps the fraction, so 1500 ns is written
// as 1.5.
JsonValue latency_json(const LatencyHistogram& h) {
  const auto us = [](uint64_t ns) { return static_cast<double>(ns) / 1000.0; };
  return {{"count", h.count()},          {"p50_us", us(h.quantile(0.5))},
          {"p90_us", us(h.quantile(0.9))}, {"p99_us", us(h.quantile(0.99))},
          {"p99_9_us", us(h.quantile(0.999))}, {"max_us", us(h.max())}};
}

// The column widths here must match those of the heading in load_report_text, or the table goes
// out of line.
std::string latency_row(const std::string& name, const LatencyHistogram& h, size_t width) {
  std::string row = "  " + terminal_safe(name);
  // Pads but never cuts: a name longer than the width stays whole and pushes its own cells to the
  // right.
  if (row.size() < width + 2) row.resize(width + 2, ' ');
  char cells[160];
  std::snprintf(cells, sizeof cells, " %9s %10s %10s %10s %10s %10s\n", format_count(h.count()).c_str(),
                format_ns(h.quantile(0.5)).c_str(), format_ns(h.quantile(0.9)).c_str(),
                format_ns(h.quantile(0.99)).c_str(), format_ns(h.quantile(0.999)).c_str(),
                format_ns(h.max()).c_str());
  return row + cells;
}

}  // namespace

// Counters add up, but last_answer takes the later time, since the sessions run side by side.
// Merging the same `from` twice would count it twice.
void merge_stats(LoadStats& into, const LoadStats& from) {
  into.all.merge(from.all);
  // The loop runs over `from`, so an `into` with shorter lists would be indexed past its end; size
  // them before the first merge.
  for (size_t i = 0; i < from.methods.size(); ++i) into.methods[i].merge(from.methods[i]);
  for (size_t i = 0; i < from.tools.size(); ++i) into.tools[i].merge(from.tools[i]);
  // A code new to `into` starts at zero through operator[].
  for (const auto& [code, n] : from.error_codes) into.error_codes[code] += n;
  into.tool_errors += from.tool_errors;
  into.answered += from.answered;
  into.differing += from.differing;
  into.timeouts += from.timeouts;
  into.late += from.late;
  into.last_answer = std::max(into.last_answer, from.last_answer);
}

std::string load_report_json(const LoadReport& report, const ReplayCommand& command) {
  JsonValue doc = {{"trace", command.trace},
                   {"session", report.session},
                   {"transport", report.transport},
                   {"sessions", report.sessions},
                   {"sent", report.sent},
                   {"answered", report.total.answered},
                   {"sending_s", report.sending_s},
                   {"achieved_rate", report.achieved},
                   {"timeouts", report.total.timeouts},
                   {"missing", report.missing},
                   {"differing", report.total.differing},
                   {"tool_errors", report.total.tool_errors},
                   {"skipped", report.skipped}};
  JsonValue server = JsonValue::array({command.cmd});
  for (const std::string& arg : command.args) server.push_back(arg);
  doc["server"] = server;
  // command.rate is read only when by_rate is set, and must then hold a value.
  if (report.by_rate) doc["target_rate"] = *command.rate;
  else doc["speed"] = report.speed;
  JsonValue errors = JsonValue::object();
  // JSON member names are strings, so a code such as -32601 becomes "-32601".
  for (const auto& [code, n] : report.total.error_codes) errors[std::to_string(code)] = n;
  doc["errors"] = errors;
  JsonValue latency = {{"all", latency_json(report.total.all)}};
  JsonValue methods = JsonValue::object();
  // Methods without a measured answer are left out rather than shown with zero quantiles.
  for (size_t i = 0; i < (*report.methods).size(); ++i)
    if (report.total.methods[i].count() > 0) methods[(*report.methods)[i]] = latency_json(report.total.methods[i]);
  JsonValue tools = JsonValue::object();
  for (size_t i = 0; i < (*report.tools).size(); ++i)
    if (report.total.tools[i].count() > 0) tools[(*report.tools)[i]] = latency_json(report.total.tools[i]);
  // Assignment copies the value, so methods and tools must be filled before they are attached
  // here, and latency before it goes into doc.
  latency["methods"] = methods;
  latency["tools"] = tools;
  doc["latency"] = latency;
  JsonValue servers = JsonValue::array();
  for (const LoadServerOutcome& s : report.servers) {
    JsonValue one = {{"exit", describe_exit(s.exit)}, {"ended_early", s.missing > 0}};
    // An unknown peak is written as null, so that a reader cannot take it for a measured zero.
    one["peak_memory_bytes"] = s.peak_bytes > 0 ? JsonValue(s.peak_bytes) : JsonValue();
    servers.push_back(one);
  }
  doc["servers"] = servers;
  return write_compact(doc) + "\n";
}

std::string load_report_text(const LoadReport& report, const ReplayCommand& command) {
  std::string out = "─── 🚀 REPLAY LOAD: " + terminal_safe(command.trace) + ", session " +
                    terminal_safe(report.session);
  if (report.transport != "stdio")
    out += " (recorded over " + terminal_safe(report.transport) + ")";
  out += ", against " + describe_command(command.cmd, command.args) + " ───\n";
  out += "  Sessions: " + std::to_string(report.sessions) + "  |  " +
         (report.by_rate ? "Rate asked: " + format_rate(*command.rate) + " requests/s"
                  : "Speed: " + format_rate(report.speed) + "x") +
         "  |  Sending: " + format_duration(nanoseconds(static_cast<int64_t>(report.sending_s * 1e9))) + "\n";
  out += "  Sent: " + format_count(report.sent) + "  |  Answered: " + format_count(report.total.answered) +
         "  |  Achieved: " + format_rate(report.achieved) + " requests/s\n";
  out += "  Timeouts: " + format_count(report.total.timeouts) + "  |  Missing: " + format_count(report.missing) +
         "  |  Differing answers: " + format_count(report.total.differing) +
         "  |  Tool errors: " + format_count(report.total.tool_errors) + "\n";
  out += "  Errors by code:";
  if (report.total.error_codes.empty()) out += " none";
  for (const auto& [code, n] : report.total.error_codes) out += " " + std::to_string(code) + " × " + format_count(n);
  out += "\n\n─── ⏱ LATENCY FROM THE SCHEDULED TIME ───\n";
  // The floor of 8 leaves room for the heading: "  REQUEST" is 9 characters and is resized to at
  // least 10, so it is never cut.
  size_t width = 8;
  for (const std::string& m : (*report.methods)) width = std::max(width, terminal_safe(m).size());
  // Tool rows are indented by two more spaces, which count towards the width.
  for (const std::string& t : (*report.tools)) width = std::max(width, terminal_safe(t).size() + 2);
  // One very long name must not widen the whole table.
  width = std::min<size_t>(width, 40);
  std::string heading = "  REQUEST";
  heading.resize(width + 2, ' ');
  char cells[160];
  std::snprintf(cells, sizeof cells, " %9s %10s %10s %10s %10s %10s\n", "COUNT", "P50", "P90", "P99", "P99.9", "MAX");
  out += heading + cells;
  out += latency_row("all", report.total.all, width);
  for (size_t i = 0; i < (*report.methods).size(); ++i) {
    if (report.total.methods[i].count() == 0) continue;
    out += latency_row((*report.methods)[i], report.total.methods[i], width);
    // Tools are listed only beneath the tools/call row, as its breakdown; their answers are not
    // additional to it.
    if ((*report.methods)[i] != "tools/call") continue;
    for (size_t t = 0; t < (*report.tools).size(); ++t)
      if (report.total.tools[t].count() > 0) out += latency_row("  " + (*report.tools)[t], report.total.tools[t], width);
  }
  out += "\n─── 🖥 SERVERS ───\n";
  for (size_t i = 0; i < report.servers.size(); ++i) {
    const LoadServerOutcome& s = report.servers[i];
    out += "  #" + std::to_string(i + 1) + ": peak memory " +
           (s.peak_bytes > 0 ? format_megabytes(s.peak_bytes) : std::string("unknown")) + ", " +
           describe_exit(s.exit);
    if (s.missing > 0) out += " before the load's end (" + format_count(s.missing) + " requests missing)";
    out += "\n";
  }
  if (report.invalid > 0) out += "  Lines that were no message: " + format_count(report.invalid) + "\n";
  if (!report.skipped.empty()) out += "  Trace: " + report.skipped + "\n";
  return out;
}

std::string format_count(uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: 1234567 gets one before i = 1 (6
    // left) and i = 4 (3 left), giving 1,234,567. Without i > 0, 123456 would begin with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string format_ns(uint64_t ns) { return format_duration(nanoseconds(ns)); }

std::string format_rate(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", rate);
  return text;
}

}  // namespace kmi
