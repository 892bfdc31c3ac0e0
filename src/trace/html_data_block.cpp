/*
 * Turns the collected trace data into one JSON object, appended piece by piece to the output
 * string. Bars and marks replace their labels by indexes from a shared name table, which is
 * therefore written at the very end. Messages take several passes: the kept lines are parsed
 * again, responses are tied to their requests, bodies are cut from the oldest side to fit a
 * budget, and then the rows are written. The rows read the pairing for status, latency and error,
 * so the passes can't be reordered.
 */
#include "trace/html_data_block.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "trace/html_escape.hpp"
#include "trace/html_page_text.hpp"
#include "trace/record_fields.hpp"

namespace kmi {
namespace {

// The messages' texts together; past this each is cut to kCutBody bytes, so
// that the page stays small whatever the messages hold.
constexpr size_t kBodyBudget = 5 * 1024 * 1024;
constexpr size_t kCutBody = 1024;

void json_string(std::string& out, std::string_view raw) { append_script_json_string(out, raw); }

void json_number(std::string& out, int64_t n) { out += fmt::format_int(n).c_str(); }

// Whole microseconds since the page's zero time, or 0 when there is none. The division drops the
// rest towards zero, so 2,999 ns after zero gives 2, and a time before zero can come out negative.
int64_t micros_from(const TracePageData& data, int64_t at_ns) {
  return data.zero_ns() ? (at_ns - *data.zero_ns()) / 1000 : 0;
}

// A name's place in the page's table of names.
class Names {
 public:
  // Looks names up by their full text and hands out places in order of first use, so a repeated
  // name gets its earlier index back. Keying on the full text keeps two long names apart even when
  // shown_name cuts both to the same text.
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
  // A position in the vector of shown messages, not a record number; SIZE_MAX means no partner.
  size_t pair = SIZE_MAX;  // the request or answer among the shown
};

// Picks the body by the first member present: the message, then a text string, then the HTTP
// exchange. The pair stays unset here, since finding it takes the other messages.
ShownMessage read_shown(const PageLine& kept) {
  ShownMessage shown;
  shown.kept = &kept;
  // A cut line is only the start of a record, so its fields come from what was kept beside it and
  // no second parse is tried.
  if (kept.cut) {
    shown.fields = kept.fields.value_or(RecordFields{});
    shown.body = kept.line;  // the start of the record line as it stands
    shown.body_cut = true;
    return shown;
  }
  if (std::optional<RecordFields> fields = parse_record(kept.line))
    shown.fields = std::move(*fields);
  // Parsing with exceptions off gives a discarded value for broken JSON; that is not an object, so
  // the raw line becomes the body.
  const nlohmann::json record = nlohmann::json::parse(kept.line, nullptr, false);
  if (!record.is_object()) {
    shown.body = kept.line;
    return shown;
  }
  // By default dump throws on ill-formed UTF-8; with replace it writes U+FFFD instead.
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
  // Dumped rather than read as a string, so the number 7 and the string "7" stay distinct: the
  // latter keeps its quotes.
  if (const auto id = record.find("id"); id != record.end()) {
    shown.id = id->dump(-1, ' ', false, kReplace);
  }
  return shown;
}

// Needs the pairs filled in first: a request takes its status from its answer and counts as
// unanswered when no answer is among the shown messages. An HTTP status goes in front, as in "HTTP
// 200 ok".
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

}  // namespace

void append_page_data(std::string& out, const TracePageData& data) {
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
    // Capped so that the cast cannot turn a huge unsigned latency negative, where -1 already means
    // none.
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
  // Microseconds with three decimals keep the nanoseconds of the bin width: 1,234,567 ns is
  // written as 1234.567.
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
    // The session sits from bit 40 upwards and the sequence number below, so equal numbers in two
    // sessions stay apart: session 2 and seq 5 give 2 * 2^40 + 5. This relies on seq staying under
    // 2^40. A later request with the same key takes the place of the earlier one.
    if (f.kind == "request" && f.seq) requests[(session << 40) ^ *f.seq] = i;
    // One forward pass is enough as long as a request stands before its response; a response whose
    // request is not in the table keeps no pair.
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
  // Walks backwards from the newest. The first body that does not fit sets the budget to 0, so
  // that every older non-empty body is held to kCutBody too, instead of small ones slipping in
  // between.
  for (size_t i = shown.size(); i-- > 0;) {
    ShownMessage& m = shown[i];
    if (m.body.size() <= budget) {
      budget -= m.body.size();
    } else {
      budget = 0;
      // The prefix is a view into m.body, so it is copied before the assignment replaces that
      // text.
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
  // Records from the oldest shown one on are taken to be in the table already. With an empty table
  // the bound is UINT64_MAX, which lets the notes through.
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

}  // namespace kmi
