/*
 * Writes the page's visible markup section by section onto the output string. Figures come
 * ready-made from the report, while the page data adds what the page shows beyond them, such as
 * sessions, notes and latency bins. Values from the trace go through the escaping text helper,
 * whereas labels, ids and class names are appended raw and must therefore be constants of the
 * program. The timeline and messages sections leave empty canvases and an empty table body for the
 * page's script to fill.
 */
#include "trace/html_sections.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "trace/html_escape.hpp"
#include "trace/html_page_text.hpp"
#include "trace/report_text.hpp"

namespace kmi {
namespace {

constexpr int kHistogramBins = 24;

void text(std::string& out, std::string_view raw) { append_html_text(out, raw); }

}  // namespace

// ---- The header --------------------------------------------------------

namespace {

// An empty value writes nothing, so callers can pass fields without checking them and the list has
// no blank entries. Only the value is escaped; label and extra_class go in as they are.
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

// Joins the words so that their borders stay visible. A word that is empty or holds blanks, quotes
// or a backslash is written as a JSON string: the words npx, my server and an empty one become npx
// "my server" "". This is for reading, not quoting for a shell.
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

// Without a name the result is empty even if a version is known, and append_fact then leaves the
// entry out. Each part is cut on its own, so a long name cannot push the version out.
std::string peer_text(const std::string& name, const std::string& version) {
  if (name.empty()) return {};
  return version.empty() ? shown_name(name) : shown_name(name) + " " + shown_name(version);
}

// The flag bad marks a count that is unwelcome, but the class is set only above zero, so a run
// without errors shows plain cards. The link is the id of a section on this page, without the "#".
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

}  // namespace

// Opens the main element and leaves it open; the other sections go into it and html_page closes
// it.
void append_page_header(std::string& out, std::string_view path, const ReportFigures& figures,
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

  // Both directions count, because in MCP the server may send requests as well.
  const uint64_t requests = figures.to_server.requests + figures.to_agent.requests;
  out += "<section class=\"cards\" id=\"totals\">";
  append_card(out, "records", figures.records, false);
  append_card(out, "requests", requests, false);
  append_card(out, "errors", error_count(figures.methods), true);
  append_card(out, "unanswered", figures.unanswered, true);
  // Both cards lead to the one section that append_page_findings writes under the id "findings".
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
  // The list may hold fewer sessions than were counted; the difference is then given as a number.
  // The comparison also keeps the unsigned subtraction from wrapping.
  if (data.session_count() > sessions.size()) {
    out += "<p class=\"muted\">and " + grouped(data.session_count() - sessions.size()) +
           " more sessions</p>";
  }

  out +=
      "<table class=\"grid totals\"><thead><tr><th></th><th>requests</th><th>responses</th>"
      "<th>notifications</th><th>invalid</th><th>lines</th></tr></thead><tbody>";
  // The order in the braces must follow the table's header: requests, responses, notifications,
  // invalid. The last column, lines, belongs to the stderr row, so a direction gets a dash there.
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
  // These three appear together as soon as one of them is above zero, so a zero beside a non-zero
  // count is still shown.
  if (figures.malformed > 0 || figures.unknown > 0 || figures.oversized > 0) {
    counter("Malformed lines skipped", figures.malformed);
    counter("Unknown lines", figures.unknown);
    counter("Over-long lines skipped", figures.oversized);
  }
  out += "</p></section>\n";
}

// ---- The timeline (drawn by the script) ----------------------------------

void append_page_timeline(std::string& out, const TracePageData& data) {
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

namespace {

// A histogram of a row's latencies on a logarithmic scale (quarter powers
// of two), as inline SVG holding numbers only.
void append_histogram(std::string& out, const LatencyBins& bins, uint64_t max_us) {
  // Trims empty bins at both ends, so the columns cover just the range that holds values. Empty
  // bins in between stay, to keep the logarithmic scale even.
  size_t first = 0;
  while (first < bins.size() && bins[first] == 0) ++first;
  size_t last = bins.size();
  while (last > first && bins[last - 1] == 0) --last;
  // Without any value there is no drawing. Past this point the tallest column is at least 1, which
  // the division by it below relies on.
  if (first == last) return;
  // At most kHistogramBins columns, neighbouring bins merged.
  const size_t merge = (last - first + kHistogramBins - 1) / kHistogramBins;
  std::array<uint64_t, kHistogramBins> columns{};
  // The merge factor is rounded up so that the last index stays below kHistogramBins. With 30 bins
  // in use it is (30 + 23) / 24 = 2, and the last bin lands in column 29 / 2 = 14; with 24 or
  // fewer each bin has a column to itself.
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
    // Bars stand on the bottom edge, and y counts downwards: with a tallest column of 200, a count
    // of 100 is 0.5 * 23 = 11.5 high and starts at y 12.5, while a count of 1 would be about 0.1
    // high and is raised to 1.5. The width is one less than the column, which leaves a gap.
    out += fmt::format("<rect x=\"{}\" y=\"{:.1f}\" width=\"{}\" height=\"{:.1f}\"/>",
                       i * kWidth + 0.5, kHeight - h, kWidth - 1, h);
  }
  out += "</svg>";
}

}  // namespace

void append_page_latency_table(std::string& out, std::string_view title, std::string_view column,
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
    // With no answer there is no latency to state, so dashes stand in place of misleading zeros.
    // Four dashes and an empty cell keep the row at its full width of eight columns.
    if (row.answered == 0) {
      out +=
          "<td class=\"muted\">-</td><td class=\"muted\">-</td><td class=\"muted\">-</td>"
          "<td class=\"muted\">-</td><td></td>";
    } else {
      for (const uint64_t latency : {row.p50_us, row.p95_us, row.p99_us, row.max_us}) {
        out += "<td>" + html_text(duration_text(latency)) + "</td>";
      }
      out += "<td class=\"h\">";
      // Looked up by the full name, not the cut one shown in the first cell. A row without bins
      // gets an empty cell.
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

namespace {

// The length is tested before any character is looked at, so a short or odd text falls through and
// is returned unchanged instead of being read out of bounds.
std::string time_of_day(std::string_view ts) {
  // "2026-12-16T03:59:42.158890793+00:00" -> "03:59:42.158890"
  if (ts.size() >= 26 && ts[10] == 'T' && ts[19] == '.') return std::string(ts.substr(11, 15));
  // The same without a fraction: 8 characters from position 11, as in 03:59:42.
  if (ts.size() >= 19 && ts[10] == 'T') return std::string(ts.substr(11, 8));
  return std::string(ts);
}

}  // namespace

void append_page_findings(std::string& out, const ReportFigures& figures,
                          const TracePageData& data) {
  out += "<section class=\"panel\" id=\"findings\"><h2>Alerts and findings</h2>";
  // Pointers into the page data, so that sorting moves no notes; the data must stay unchanged
  // until the rows are written.
  std::vector<const PageNote*> notes;
  for (const PageNote& note : data.notes()) notes.push_back(&note);
  // Record order makes the table read as the trace does. The stable sort keeps several notes of
  // one record in the order they were stored.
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
    // The record number is plain digits and needs no escaping. The data block uses the same
    // numbers for its message rows and as the keys of its notes, which ties the link to the text.
    out += "</td><td><a class=\"go\" href=\"#r" + fmt::format_int(note->record).str() +
           "\" data-record=\"" + fmt::format_int(note->record).str() + "\">message</a></td></tr>";
  }
  out += "</tbody></table>";
  // The total comes from the figures, since the page data may hold fewer notes than were counted;
  // the closing line appears only then.
  const uint64_t total = figures.alert_count + figures.finding_count;
  if (total > notes.size()) {
    out += "<p class=\"muted\">The first " + grouped(notes.size()) + " of " + grouped(total) +
           " are listed.</p>";
  }
  out += "</section>\n";
}

// ---- Messages ----------------------------------------------------------------

void append_page_messages_frame(std::string& out, const TracePageData& data) {
  out +=
      "<section class=\"panel\" id=\"messages\"><div class=\"head\"><h2>Messages</h2>"
      "<span class=\"hint\">";
  const uint64_t shown = std::min<uint64_t>(data.message_count(), kPageMessages);
  if (data.message_count() > shown) {
    out += "the newest " + grouped(shown) + " of " + grouped(data.message_count());
  } else {
    out += grouped(shown) + (shown == 1 ? " message" : " messages");
  }
  // The table body is left empty for the script, which fills it from "msgs" in the data block; the
  // header cells fix the seven columns that its rows have to match.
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
}  // namespace kmi
