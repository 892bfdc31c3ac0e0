#include "trace/html_page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "trace/html_assets.hpp"
#include "trace/html_escape.hpp"
#include "base/clock.hpp"
#include "platform/os.hpp"
#include "platform/sha256.hpp"
#include "platform/trace_file.hpp"
#include "trace/trace_line_reader.hpp"

namespace kmi {

namespace {

// Names shown on the page are cut to this many bytes; the rest is in the
// messages themselves.
constexpr size_t kShownName = 200;
// The messages' texts together; past this each is cut to kCutBody bytes, so
// that the page stays small whatever the messages hold.
constexpr size_t kBodyBudget = 5 * 1024 * 1024;
constexpr size_t kCutBody = 1024;
constexpr int kHistogramBins = 24;

// ---- Small pieces ------------------------------------------------------

std::string base64(const Sha256Digest& digest) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= digest.size(); i += 3) {
    const uint32_t n = (uint32_t{digest[i]} << 16) | (uint32_t{digest[i + 1]} << 8) | digest[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kDigits[(n >> shift) & 63];
  }
  // 32 bytes leave two: three digits and one '='.
  const uint32_t n = (uint32_t{digest[i]} << 16) | (uint32_t{digest[i + 1]} << 8);
  out += kDigits[(n >> 18) & 63];
  out += kDigits[(n >> 12) & 63];
  out += kDigits[(n >> 6) & 63];
  out += '=';
  return out;
}

std::string source_hash(std::string_view source) {
  return "'sha256-" + base64(sha256(source)) + "'";
}

// "1,234,567".
std::string grouped(uint64_t n) {
  std::string digits = fmt::format_int(n).str();
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string shown_name(std::string_view name) {
  const std::string_view cut = utf8_prefix(name, kShownName);
  return cut.size() < name.size() ? std::string(cut) + "\u2026" : std::string(name);
}

void text(std::string& out, std::string_view raw) { append_html_text(out, raw); }


// ---- The header --------------------------------------------------------

void append_fact(std::string& out, std::string_view label, std::string_view value,
                 std::string_view extra_class = {}, bool wide = false) {
  if (value.empty()) return;
  out += wide ? "<div class=\"fact wide\"><dt>" : "<div class=\"fact\"><dt>";
  out += label;
  out += "</dt><dd";
  if (!extra_class.empty()) {
    out += " class=\"";
    out += extra_class;
    out += '"';
  }
  out += "><span class=\"t\">";
  text(out, value);
  out += "</span></dd></div>";
}

std::string command_line(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& word : argv) {
    if (!out.empty()) out += ' ';
    const bool plain = !word.empty() && word.find_first_of(" \t\"'\\") == std::string::npos;
    out +=
        plain ? word
              : nlohmann::json(word).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return out;
}

std::string peer_text(const std::string& name, const std::string& version) {
  if (name.empty()) return {};
  return version.empty() ? shown_name(name) : shown_name(name) + " " + shown_name(version);
}

void append_card(std::string& out, std::string_view label, uint64_t value, bool bad,
                 std::string_view link = {}) {
  out += "<div class=\"card";
  if (bad && value > 0) out += " bad";
  out += "\">";
  if (!link.empty()) {
    out += "<a href=\"#";
    out += link;
    out += "\">";
  }
  out += "<span class=\"num\">" + grouped(value) + "</span><span class=\"lbl\">";
  out += label;
  out += "</span>";
  if (!link.empty()) out += "</a>";
  out += "</div>";
}

uint64_t error_count(const std::vector<LatencyRow>& rows) {
  uint64_t errors = 0;
  for (const LatencyRow& row : rows) errors += row.errors;
  return errors;
}

void append_header(std::string& out, std::string_view path, const ReportFigures& figures,
                   const TracePageData& data) {
  out += "<header class=\"top\"><div class=\"brand\">MCP trace</div><h1><span class=\"t\">";
  text(out, path);
  out += "</span></h1><p class=\"sub\">";
  if (figures.span_ns) {
    out += "<span class=\"span\">" + format_duration(std::chrono::nanoseconds(*figures.span_ns)) +
           "</span> ";
    out += "<span class=\"t\">";
    text(out, figures.first_ts);
    out += "</span> \u2192 <span class=\"t\">";
    text(out, figures.last_ts);
    out += "</span>";
  } else {
    out += "No timed records.";
  }
  out += "</p></header>\n<main>\n";

  const uint64_t requests = figures.to_server.requests + figures.to_agent.requests;
  out += "<section class=\"cards\" id=\"totals\">";
  append_card(out, "records", figures.records, false);
  append_card(out, "requests", requests, false);
  append_card(out, "errors", error_count(figures.methods), true);
  append_card(out, "unanswered", figures.unanswered, true);
  append_card(out, "alerts", figures.alert_count, true, "findings");
  append_card(out, "findings", figures.finding_count, true, "findings");
  append_card(out, "lost", figures.lost, true);
  append_card(out, "invalid", figures.invalid, true);
  out += "</section>\n";

  out += "<section class=\"panel\" id=\"overview\"><h2>Session</h2>";
  const std::vector<PageSession>& sessions = data.sessions();
  if (sessions.empty()) {
    out += "<p class=\"muted\">The trace has no start record.</p>";
  }
  for (const PageSession& session : sessions) {
    if (sessions.size() > 1) {
      out += "<h3>Session " + grouped(session.number);
      if (!session.run.empty()) {
        out += " <span class=\"t mono\">";
        text(out, shown_name(session.run));
        out += "</span>";
      }
      out += "</h3>";
    }
    out += "<dl class=\"facts\">";
    append_fact(out, "Command", command_line(session.argv), "mono", true);
    append_fact(out, "Server", peer_text(session.server_name, session.server_version));
    append_fact(out, "Client", peer_text(session.client_name, session.client_version));
    append_fact(out, "Protocol", shown_name(session.protocol));
    append_fact(out, "Transport", shown_name(session.transport));
    append_fact(out, "Upstream", shown_name(session.upstream), "mono", true);
    append_fact(out, "Started", session.ts, "mono");
    append_fact(out, "Recorded by",
                session.version.empty() ? "" : "inspector " + shown_name(session.version));
    out += "</dl>";
  }
  if (data.session_count() > sessions.size()) {
    out += "<p class=\"muted\">and " + grouped(data.session_count() - sessions.size()) +
           " more sessions</p>";
  }

  out +=
      "<table class=\"grid totals\"><thead><tr><th></th><th>requests</th><th>responses</th>"
      "<th>notifications</th><th>invalid</th><th>lines</th></tr></thead><tbody>";
  const auto direction = [&out](std::string_view dir, const DirectionTotals& t) {
    out += "<tr><th>";
    out += dir;
    out += "</th>";
    for (const uint64_t n : {t.requests, t.responses, t.notifications, t.invalid}) {
      out += "<td>" + grouped(n) + "</td>";
    }
    out += "<td class=\"muted\">\u2013</td></tr>";
  };
  direction("to_server", figures.to_server);
  direction("to_agent", figures.to_agent);
  out += "<tr><th>stderr</th><td class=\"muted\">\u2013</td><td class=\"muted\">\u2013</td>"
         "<td class=\"muted\">\u2013</td><td class=\"muted\">\u2013</td><td>" +
         grouped(figures.stderr_lines) + "</td></tr>";
  out += "</tbody></table><p class=\"counters\">";
  const auto counter = [&out](std::string_view label, uint64_t n) {
    out += "<span";
    if (n > 0) out += " class=\"bad\"";
    out += ">";
    out += label;
    out += ": <b>" + grouped(n) + "</b></span> ";
  };
  counter("Unanswered requests", figures.unanswered);
  counter("Unmatched responses", figures.unmatched);
  counter("Lost records", figures.lost);
  counter("Invalid lines", figures.invalid);
  if (figures.malformed > 0 || figures.unknown > 0 || figures.oversized > 0) {
    counter("Malformed lines skipped", figures.malformed);
    counter("Unknown lines", figures.unknown);
    counter("Over-long lines skipped", figures.oversized);
  }
  out += "</p></section>\n";
}

// ---- The timeline (drawn by the script) ----------------------------------

void append_timeline(std::string& out, const TracePageData& data) {
  const uint64_t shown = std::min<uint64_t>(data.requests(), kPageBars);
  out +=
      "<section class=\"panel\" id=\"timeline\"><div class=\"head\"><h2>Timeline</h2>"
      "<span class=\"hint\">wheel or +/\u2212 to zoom, drag to pan, double-click to reset; "
      "click a bar for its message</span><span class=\"tools\">"
      "<button type=\"button\" id=\"zoom-in\" title=\"Zoom in\">+</button>"
      "<button type=\"button\" id=\"zoom-out\" title=\"Zoom out\">\u2212</button>"
      "<button type=\"button\" id=\"zoom-reset\">Reset</button></span></div>";
  out += "<p class=\"muted small\">";
  if (data.requests() > shown) {
    out += "The newest " + grouped(shown) + " of " + grouped(data.requests()) +
           " requests as bars; the strip above them shows the whole run.";
  } else {
    out += grouped(shown) + (shown == 1 ? " request" : " requests") +
           " as bars, one row each in time order; the strip shows the request rate.";
  }
  out +=
      "</p><div class=\"strip\"><canvas id=\"density\" aria-label=\"Requests over the whole run\">"
      "</canvas></div><div class=\"wf\"><canvas id=\"waterfall\" aria-label=\"Requests as bars\">"
      "</canvas><div id=\"tip\" class=\"tip\" hidden></div></div>"
      "<div class=\"legend\"><span class=\"sw ok\"></span>answered"
      "<span class=\"sw err\"></span>error<span class=\"sw open\"></span>unanswered"
      "<span class=\"sw alert\"></span>alert or finding<span class=\"sw mk\"></span>notification"
      "<span class=\"sw srv\"></span>server request</div></section>\n";
}

// ---- Latency -------------------------------------------------------------

// A histogram of a row's latencies on a logarithmic scale (quarter powers
// of two), as inline SVG holding numbers only.
void append_histogram(std::string& out, const LatencyBins& bins, uint64_t max_us) {
  size_t first = 0;
  while (first < bins.size() && bins[first] == 0) ++first;
  size_t last = bins.size();
  while (last > first && bins[last - 1] == 0) --last;
  if (first == last) return;
  // At most kHistogramBins columns, neighbouring bins merged.
  const size_t merge = (last - first + kHistogramBins - 1) / kHistogramBins;
  std::array<uint64_t, kHistogramBins> columns{};
  for (size_t i = first; i < last; ++i) columns[(i - first) / merge] += bins[i];
  const uint64_t tallest = *std::max_element(columns.begin(), columns.end());
  constexpr int kWidth = 5;
  constexpr int kHeight = 24;
  out += fmt::format(
      "<svg class=\"hist\" viewBox=\"0 0 {} {}\" width=\"{}\" height=\"{}\" role=\"img\">"
      "<title>from {} to {}, logarithmic</title>",
      kWidth * kHistogramBins, kHeight, kWidth * kHistogramBins, kHeight,
      html_text(duration_text(latency_bin_floor(first))), html_text(duration_text(max_us)));
  out += fmt::format("<line class=\"base\" x1=\"0\" y1=\"{}\" x2=\"{}\" y2=\"{}\"/>", kHeight - 0.5,
                     kWidth * kHistogramBins, kHeight - 0.5);
  for (int i = 0; i < kHistogramBins; ++i) {
    const uint64_t n = columns[static_cast<size_t>(i)];
    if (n == 0) continue;
    // At least a sliver for any column that holds something.
    const double h =
        std::max(1.5, static_cast<double>(n) / static_cast<double>(tallest) * (kHeight - 1));
    out += fmt::format("<rect x=\"{}\" y=\"{:.1f}\" width=\"{}\" height=\"{:.1f}\"/>",
                       i * kWidth + 0.5, kHeight - h, kWidth - 1, h);
  }
  out += "</svg>";
}

void append_latency_table(std::string& out, std::string_view title, std::string_view column,
                          std::string_view id, const std::vector<LatencyRow>& rows,
                          const std::map<std::string, LatencyBins, std::less<>>& bins) {
  out += "<section class=\"panel\" id=\"";
  out += id;
  out += "\"><h2>";
  out += title;
  out += "</h2>";
  if (rows.empty()) {
    out += "<p class=\"muted\">None recorded.</p></section>\n";
    return;
  }
  out += "<table class=\"grid lat\"><thead><tr><th class=\"name\">";
  out += column;
  out +=
      "</th><th>calls</th><th>errors</th><th>p50</th><th>p95</th><th>p99</th><th>max</th>"
      "<th class=\"h\">distribution</th></tr></thead><tbody>";
  for (const LatencyRow& row : rows) {
    out += "<tr><td class=\"name\"><span class=\"t\">";
    text(out, shown_name(row.name));
    out += "</span></td><td>" + grouped(row.calls) + "</td><td";
    if (row.errors > 0) out += " class=\"bad\"";
    out += ">" + grouped(row.errors) + "</td>";
    if (row.answered == 0) {
      out +=
          "<td class=\"muted\">-</td><td class=\"muted\">-</td><td class=\"muted\">-</td>"
          "<td class=\"muted\">-</td><td></td>";
    } else {
      for (const uint64_t latency : {row.p50_us, row.p95_us, row.p99_us, row.max_us}) {
        out += "<td>" + html_text(duration_text(latency)) + "</td>";
      }
      out += "<td class=\"h\">";
      if (const auto found = bins.find(row.name); found != bins.end()) {
        append_histogram(out, found->second, row.max_us);
      }
      out += "</td>";
    }
    out += "</tr>";
  }
  out += "</tbody></table></section>\n";
}

// ---- Alerts and findings ---------------------------------------------------

std::string time_of_day(std::string_view ts) {
  // "2026-12-16T03:59:42.158890793+00:00" -> "03:59:42.158890"
  if (ts.size() >= 26 && ts[10] == 'T' && ts[19] == '.') return std::string(ts.substr(11, 15));
  if (ts.size() >= 19 && ts[10] == 'T') return std::string(ts.substr(11, 8));
  return std::string(ts);
}

void append_findings(std::string& out, const ReportFigures& figures, const TracePageData& data) {
  out += "<section class=\"panel\" id=\"findings\"><h2>Alerts and findings</h2>";
  std::vector<const PageNote*> notes;
  for (const PageNote& note : data.notes()) notes.push_back(&note);
  std::stable_sort(notes.begin(), notes.end(),
                   [](const PageNote* a, const PageNote* b) { return a->record < b->record; });
  if (notes.empty()) {
    out += "<p class=\"muted\">None: no alert and no finding in this trace.</p></section>\n";
    return;
  }
  out +=
      "<table class=\"grid notes\"><thead><tr><th>time</th><th>tool or method</th><th>rule</th>"
      "<th>where and excerpt</th><th></th></tr></thead><tbody>";
  for (const PageNote* note : notes) {
    out += note->alert ? "<tr class=\"alert\">" : "<tr class=\"finding\">";
    out += "<td class=\"mono\"><span class=\"t\">";
    text(out, time_of_day(note->ts));
    out += "</span></td><td class=\"name\"><span class=\"t\">";
    text(out, shown_name(note->subject));
    out += "</span></td><td><span class=\"badge ";
    out += note->alert ? "a" : "f";
    out += "\">";
    out += note->alert ? "alert" : "finding";
    out += "</span> <span class=\"t\">";
    text(out, shown_name(note->rule));
    out += "</span></td><td class=\"ex\">";
    if (!note->where.empty()) {
      out += "<span class=\"t mono\">";
      text(out, shown_name(note->where));
      out += "</span>";
    }
    if (!note->excerpt.empty()) {
      out += " <q class=\"t\">";
      text(out, shown_name(note->excerpt));
      out += "</q>";
    }
    out += "</td><td><a class=\"go\" href=\"#r" + fmt::format_int(note->record).str() +
           "\" data-record=\"" + fmt::format_int(note->record).str() + "\">message</a></td></tr>";
  }
  out += "</tbody></table>";
  const uint64_t total = figures.alert_count + figures.finding_count;
  if (total > notes.size()) {
    out += "<p class=\"muted\">The first " + grouped(notes.size()) + " of " + grouped(total) +
           " are listed.</p>";
  }
  out += "</section>\n";
}

// ---- Messages ----------------------------------------------------------------

void append_messages_frame(std::string& out, const TracePageData& data) {
  out +=
      "<section class=\"panel\" id=\"messages\"><div class=\"head\"><h2>Messages</h2>"
      "<span class=\"hint\">";
  const uint64_t shown = std::min<uint64_t>(data.message_count(), kPageMessages);
  if (data.message_count() > shown) {
    out += "the newest " + grouped(shown) + " of " + grouped(data.message_count());
  } else {
    out += grouped(shown) + (shown == 1 ? " message" : " messages");
  }
  out +=
      "; click a row for the message and its answer</span></div>"
      "<div class=\"filters\"><input id=\"filter\" type=\"search\" placeholder=\"Filter: method, "
      "tool, text\u2026\" autocomplete=\"off\" spellcheck=\"false\">"
      "<select id=\"kind\"><option value=\"\">all kinds</option></select>"
      "<span id=\"count\" class=\"muted\"></span></div>"
      "<div class=\"scroll\"><table class=\"grid msgs\"><thead><tr><th>#</th><th>time</th>"
      "<th>dir</th><th>kind</th><th>method / tool</th><th>latency</th><th>status</th></tr>"
      "</thead><tbody id=\"rows\"></tbody></table></div></section>\n";
}

// ---- The data block ------------------------------------------------------------

void json_string(std::string& out, std::string_view raw) { append_script_json_string(out, raw); }

void json_number(std::string& out, int64_t n) { out += fmt::format_int(n).c_str(); }

int64_t micros_from(const TracePageData& data, int64_t at_ns) {
  return data.zero_ns() ? (at_ns - *data.zero_ns()) / 1000 : 0;
}

// A name's place in the page's table of names.
class Names {
 public:
  size_t index(std::string_view name) {
    const auto found = index_.find(std::string(name));
    if (found != index_.end()) return found->second;
    index_.emplace(std::string(name), names_.size());
    names_.push_back(shown_name(name));
    return names_.size() - 1;
  }
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::unordered_map<std::string, size_t> index_;
  std::vector<std::string> names_;
};

// One message of the table, read again from its kept line.
struct ShownMessage {
  const PageLine* kept = nullptr;
  RecordFields fields;
  std::string body;  // the message as JSON, or the line's text
  bool body_cut = false;
  std::string http_session;
  std::string http_status;
  std::string http_request;  // "POST /mcp"
  std::string id;
  size_t pair = SIZE_MAX;  // the request or answer among the shown
};

ShownMessage read_shown(const PageLine& kept) {
  ShownMessage shown;
  shown.kept = &kept;
  if (kept.cut) {
    shown.fields = kept.fields.value_or(RecordFields{});
    shown.body = kept.line;  // the start of the record line as it stands
    shown.body_cut = true;
    return shown;
  }
  if (std::optional<RecordFields> fields = parse_record(kept.line))
    shown.fields = std::move(*fields);
  const nlohmann::json record = nlohmann::json::parse(kept.line, nullptr, false);
  if (!record.is_object()) {
    shown.body = kept.line;
    return shown;
  }
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  if (const auto message = record.find("message"); message != record.end()) {
    shown.body = message->dump(-1, ' ', false, kReplace);
  } else if (const auto line = record.find("text"); line != record.end() && line->is_string()) {
    shown.body = line->get<std::string>();
  } else if (const auto http = record.find("http"); http != record.end()) {
    shown.body = http->dump(-1, ' ', false, kReplace);
  }
  if (const auto http = record.find("http"); http != record.end() && http->is_object()) {
    if (const auto s = http->find("session"); s != http->end() && s->is_string()) {
      shown.http_session = s->get<std::string>();
    }
    if (const auto s = http->find("status"); s != http->end() && s->is_number_unsigned()) {
      shown.http_status = "HTTP " + s->dump();
    }
    const auto method = http->find("method");
    const auto path = http->find("path");
    if (method != http->end() && method->is_string() && path != http->end() && path->is_string()) {
      shown.http_request = method->get<std::string>() + " " + path->get<std::string>();
    }
  }
  if (const auto id = record.find("id"); id != record.end()) {
    shown.id = id->dump(-1, ' ', false, kReplace);
  }
  return shown;
}

std::string status_of(const ShownMessage& m, const std::vector<ShownMessage>& all) {
  const RecordFields& f = m.fields;
  std::string status;
  if (f.kind == "response") {
    status = f.error ? "error" : f.unmatched ? "unmatched" : "ok";
  } else if (f.kind == "request") {
    if (m.pair != SIZE_MAX) {
      status = all[m.pair].fields.error ? "error" : "ok";
    } else {
      status = "unanswered";
    }
  } else if (f.kind == "dropped" || f.kind == "gap") {
    status = grouped(f.count) + " lost";
  } else if (f.kind == "invalid") {
    status = "invalid";
  }
  if (!m.http_status.empty())
    status = status.empty() ? m.http_status : m.http_status + " " + status;
  return status;
}

void append_data(std::string& out, const TracePageData& data) {
  Names names;
  // Times are µs from data.zero_ns(). Bars: [record, start, latency or -1,
  // name, flags (1 error, 2 alert), answer record].
  out += "{\"bars\":[";
  bool first = true;
  for (const PageBar* bar : data.bars()) {
    if (!first) out += ',';
    first = false;
    out += '[';
    json_number(out, static_cast<int64_t>(bar->record));
    out += ',';
    json_number(out, micros_from(data, bar->start_ns));
    out += ',';
    json_number(out, bar->latency_us
                         ? static_cast<int64_t>(std::min<uint64_t>(*bar->latency_us, INT64_MAX / 2))
                         : -1);
    out += ',';
    json_number(out, static_cast<int64_t>(names.index(bar->label)));
    out += ',';
    json_number(out, (bar->error ? 1 : 0) | (bar->alert ? 2 : 0));
    out += ',';
    json_number(out, static_cast<int64_t>(bar->answer));
    out += ']';
  }
  // Marks: [record, µs, kind (0 to the server, 1 to the agent, 2 server request), name].
  out += "],\"marks\":[";
  first = true;
  for (const PageMark* mark : data.marks()) {
    if (!first) out += ',';
    first = false;
    out += '[';
    json_number(out, static_cast<int64_t>(mark->record));
    out += ',';
    json_number(out, micros_from(data, mark->at_ns));
    out += ',';
    json_number(out, static_cast<int64_t>(mark->kind));
    out += ',';
    json_number(out, static_cast<int64_t>(names.index(mark->label)));
    out += ']';
  }
  const DensityStrip& d = data.density();
  out += "],\"density\":{\"start\":";
  json_number(out, micros_from(data, d.start_ns));
  out += ",\"bin\":";
  out += fmt::format("{:.3f}", static_cast<double>(d.bin_ns) / 1000.0);
  const auto series = [&out, &d](const char* name, const std::array<uint32_t, kDensityBins>& bins) {
    out += ",\"";
    out += name;
    out += "\":[";
    for (size_t i = 0; i < d.used; ++i) {
      if (i > 0) out += ',';
      json_number(out, bins[i]);
    }
    out += ']';
  };
  series("req", d.requests);
  series("err", d.errors);
  series("alert", d.alerts);
  out += '}';

  // Messages: [record, seq, run, ts, µs, dir, kind, name, latency µs or -1,
  // status, flags (1 error, 2 alert, 4 cut), body, paired record or 0,
  // HTTP session, id].
  std::vector<ShownMessage> shown;
  for (const PageLine* kept : data.messages()) shown.push_back(read_shown(*kept));
  std::unordered_map<uint64_t, size_t> requests;  // session and seq of a shown request
  for (size_t i = 0; i < shown.size(); ++i) {
    const RecordFields& f = shown[i].fields;
    const uint64_t session = shown[i].kept->session;
    if (f.kind == "request" && f.seq) requests[(session << 40) ^ *f.seq] = i;
    if (f.kind == "response" && f.req_seq) {
      const auto found = requests.find((session << 40) ^ *f.req_seq);
      if (found != requests.end()) {
        shown[i].pair = found->second;
        shown[found->second].pair = i;
      }
    }
  }
  // The newest keep their whole text within the budget.
  size_t budget = kBodyBudget;
  for (size_t i = shown.size(); i-- > 0;) {
    ShownMessage& m = shown[i];
    if (m.body.size() <= budget) {
      budget -= m.body.size();
    } else {
      budget = 0;
      m.body = std::string(utf8_prefix(m.body, kCutBody));
      m.body_cut = true;
    }
  }
  out += ",\"msgs\":[";
  for (size_t i = 0; i < shown.size(); ++i) {
    const ShownMessage& m = shown[i];
    const RecordFields& f = m.fields;
    if (i > 0) out += ',';
    out += '[';
    json_number(out, static_cast<int64_t>(m.kept->record));
    out += ',';
    json_number(out, static_cast<int64_t>(std::min<uint64_t>(f.seq.value_or(0), INT64_MAX / 2)));
    out += ',';
    json_string(out, shown_name(f.run));
    out += ',';
    json_string(out, f.ts);
    out += ',';
    const auto at = parse_utc_nanoseconds(f.ts);
    json_number(out, at ? micros_from(data, *at) : 0);
    out += ',';
    json_string(out, f.dir);
    out += ',';
    json_string(out, f.kind);
    out += ',';
    std::string name = f.method;
    if (!f.tool.empty()) name += name.empty() ? f.tool : " \u00b7 " + f.tool;
    if (name.empty()) name = m.http_request;  // an HTTP exchange without JSON-RPC
    json_string(out, shown_name(name));
    out += ',';
    std::optional<uint64_t> latency = f.latency_us;
    if (!latency && m.pair != SIZE_MAX && f.kind == "request")
      latency = shown[m.pair].fields.latency_us;
    json_number(out,
                latency ? static_cast<int64_t>(std::min<uint64_t>(*latency, INT64_MAX / 2)) : -1);
    out += ',';
    json_string(out, status_of(m, shown));
    out += ',';
    const bool error =
        f.error || (f.kind == "request" && m.pair != SIZE_MAX && shown[m.pair].fields.error);
    json_number(out, (error ? 1 : 0) | (!f.alerts.empty() || !f.findings.empty() ? 2 : 0) |
                         (m.body_cut ? 4 : 0));
    out += ',';
    json_string(out, m.body);
    out += ',';
    json_number(out, m.pair == SIZE_MAX ? 0 : static_cast<int64_t>(shown[m.pair].kept->record));
    out += ',';
    json_string(out, shown_name(m.http_session));
    out += ',';
    json_string(out, shown_name(m.id));
    out += ']';
  }
  // The messages alerts and findings were found in, for those not in the table.
  out += "],\"notes\":{";
  first = true;
  const uint64_t oldest_shown = shown.empty() ? UINT64_MAX : shown.front().kept->record;
  for (const auto& [record, line] : data.note_lines()) {
    if (record >= oldest_shown) continue;
    PageLine kept;
    kept.record = record;
    kept.line = line;
    const ShownMessage m = read_shown(kept);
    if (!first) out += ',';
    first = false;
    out += '"';
    json_number(out, static_cast<int64_t>(record));
    out += "\":";
    json_string(out, utf8_prefix(m.body, kPageMessageBytes));
  }
  out += "},\"names\":[";
  for (size_t i = 0; i < names.names().size(); ++i) {
    if (i > 0) out += ',';
    json_string(out, names.names()[i]);
  }
  out += "]}";
}

std::string file_name(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string html_page(std::string_view path, const ReportFigures& figures,
                      const TracePageData& data) {
  std::string out;
  out.reserve(1 << 20);
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src ";
  out += source_hash(kPageScript);
  out += "; style-src ";
  out += source_hash(kPageStyle);
  out +=
      "; base-uri 'none'; form-action 'none'\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta name=\"color-scheme\" content=\"light dark\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  text(out, shown_name(file_name(path)));
  out += " \u2013 MCP trace</title>\n<style>";
  out += kPageStyle;
  out += "</style></head>\n<body>\n";
  append_header(out, path, figures, data);
  append_timeline(out, data);
  append_latency_table(out, "Latency per method", "method", "methods", figures.methods,
                       data.method_latencies());
  append_latency_table(out, "Latency per tool", "tool", "tools", figures.tools,
                       data.tool_latencies());
  append_findings(out, figures, data);
  append_messages_frame(out, data);
  out +=
      "</main>\n<footer>Written by kelmarion_mcp_inspector view --html. Figures as in "
      "<code>view</code>; everything in this page is from the trace file, nothing is fetched."
      "</footer>\n<script type=\"application/json\" id=\"data\">";
  append_data(out, data);
  out += "</script>\n<script>";
  out += kPageScript;
  out += "</script>\n</body></html>\n";
  return out;
}

Status run_view_html(const std::string& trace_path, const std::string& out_path) {
  if (out_path == trace_path) {
    return Status::invalid_input("the page would overwrite the trace " + trace_path);
  }
  std::unique_ptr<TraceLineReader> reader;
  Status status = TraceLineReader::open(trace_path, reader);
  if (!status.ok()) return status;
  TraceSummary summary;
  TracePageData data;
  summary.set_observer(
      [&data](const RecordFields& record, std::string_view line) { data.add(record, line); });
  // Read as `view` reads: the whole lines of each piece at once.
  const TraceLineSink sink{
      [&summary](const std::vector<std::string_view>& lines) { summary.add_lines(lines); },
      [&summary](std::string_view head) { summary.add_skipped_line(head); }};
  bool got_any = false;
  status = reader->read_available(sink, got_any);
  if (!status.ok()) return status;
  reader->finish(sink);

  const std::string page = html_page(trace_path, summary.figures(), data);
  if (out_path == "-") return write_stdout(page);
  return replace_file(out_path, page);
}

}  // namespace kmi
