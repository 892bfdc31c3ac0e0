/*
 * Collects, record by record, the data that a page about one trace is built from, holding each
 * kept list to a limit. TracePageData::add takes the records in file order with the line each was
 * read from, numbers them, and hands them to the helpers below, which share that record number and
 * the running session count. Bars, marks and messages sit in rings where the newest overwrites the
 * oldest, while sessions and notes keep the first ones and then stop. Answers find their request's
 * bar through a map of waiting requests, so a request has to be added before its response.
 */
#include "trace_page_data.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kmi {

namespace {

// The string at `pointer` in `value`, or empty.
std::string string_at(const nlohmann::json& value, const char* pointer) {
  // The contains test comes first because at throws for a path that does not exist. A value of
  // another type also comes back as empty, so callers cannot tell it from a missing one.
  const nlohmann::json::json_pointer at(pointer);
  if (!value.contains(at)) return {};
  const nlohmann::json& found = value.at(at);
  return found.is_string() ? found.get<std::string>() : std::string();
}

// Bad JSON comes back as a discarded value instead of an exception. Its is_object is false, and
// callers test that before looking inside.
nlohmann::json parse_quietly(std::string_view line) {
  return nlohmann::json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
}

// The session number starts at bit 40, so equal seq values of two sessions give different keys as
// long as seq stays below 2^40. Session 2 with seq 5 gives 2 * 2^40 + 5.
uint64_t bar_key(uint64_t session, uint64_t seq) { return (session << 40) ^ seq; }

bool known_kind(std::string_view kind) {
  for (const std::string_view known : {"start", "request", "response", "notification", "invalid",
                                       "stderr", "dropped", "gap", "exchange"}) {
    if (kind == known) return true;
  }
  return false;
}

}  // namespace

void TracePageData::add(const RecordFields& record, std::string_view line) {
  // A refused record returns before the counter moves, so record numbers count accepted records
  // and not lines of the file.
  if (!record.seq || record.ts.empty() || !known_kind(record.kind)) return;
  ++record_number_;
  const std::optional<int64_t> at_ns = parse_utc_nanoseconds(record.ts);
  // The first timestamp that parses, whatever the kind of its record, becomes the zero of the
  // density strip.
  if (!zero_ns_ && at_ns) {
    zero_ns_ = at_ns;
    density_.start_ns = *at_ns;
  }
  if (record.kind == "start") {
    start_session(line);
    return;
  }
  if (record.kind == "gap") gaps_ += record.count;
  if (record.kind == "exchange") ++exchanges_;
  add_message(record, line);
  if (!record.alerts.empty() || !record.findings.empty()) add_notes(record, line);
  if (record.method == "initialize") read_handshake(record, line);
  if (record.kind == "request") {
    if (record.dir == "to_server") {
      ++requests_;
      if (at_ns) {
        add_request_bar(record, *at_ns);
        count_in_density(*at_ns, false, !record.alerts.empty() || !record.findings.empty());
      }
    } else if (at_ns) {
      add_mark(record, *at_ns, MarkKind::kServerRequest);
    }
  } else if (record.kind == "notification" && at_ns) {
    add_mark(record, *at_ns, record.dir == "to_agent" ? MarkKind::kToAgent : MarkKind::kToServer);
  } else if (record.kind == "response") {
    add_answer(record);
    if (record.error && at_ns) count_in_density(*at_ns, true, false);
  }
}

void TracePageData::start_session(std::string_view line) {
  ++session_count_;
  // The count above goes on past the limit. Later records therefore carry their true session
  // number, and read_handshake can see that the last kept session is not the current one.
  if (sessions_.size() >= kPageSessions) return;
  PageSession session;
  session.number = session_count_;
  session.record = record_number_;
  const nlohmann::json start = parse_quietly(line);
  if (start.is_object()) {
    session.ts = string_at(start, "/ts");
    session.run = string_at(start, "/run");
    session.version = string_at(start, "/version");
    session.transport = string_at(start, "/transport");
    session.upstream = string_at(start, "/upstream");
    const auto argv = start.find("argv");
    if (argv != start.end() && argv->is_array()) {
      for (const nlohmann::json& word : *argv) {
        if (word.is_string()) session.argv.push_back(word.get<std::string>());
      }
    }
  }
  sessions_.push_back(std::move(session));
}

void TracePageData::read_handshake(const RecordFields& record, std::string_view line) {
  if (sessions_.empty() || sessions_.back().number != session_count_) {
    if (session_count_ != 0 || !sessions_.empty()) return;  // a session not described
    sessions_.push_back(PageSession{});  // records before any start record
  }
  PageSession& session = sessions_.back();
  // A name that is already filled in is not replaced, and testing this first avoids parsing the
  // whole line again for a later initialize.
  const bool asked = record.kind == "request" && session.client_name.empty();
  const bool answered = record.kind == "response" && session.server_name.empty();
  if (!asked && !answered) return;
  const nlohmann::json value = parse_quietly(line);
  if (!value.is_object()) return;
  if (asked) {
    session.client_name = string_at(value, "/message/params/clientInfo/name");
    session.client_version = string_at(value, "/message/params/clientInfo/version");
    if (session.protocol.empty()) {
      session.protocol = string_at(value, "/message/params/protocolVersion");
    }
  } else {
    session.server_name = string_at(value, "/message/result/serverInfo/name");
    session.server_version = string_at(value, "/message/result/serverInfo/version");
    const std::string agreed = string_at(value, "/message/result/protocolVersion");
    // The version in the server's answer replaces the one the client asked for, which line by line
    // order put there first.
    if (!agreed.empty()) session.protocol = agreed;
  }
}

void TracePageData::add_request_bar(const RecordFields& record, int64_t at_ns) {
  // The ring grows by one slot per request until it is full, and from then on bar_count_ modulo
  // the limit picks the oldest bar to overwrite.
  if (bars_.size() < kPageBars) bars_.emplace_back();
  PageBar& bar = bars_[bar_count_ % kPageBars];
  const size_t slot = bar_count_ % kPageBars;
  if (bar.record != 0 && bar.answer == 0) {
    // The evicted request was still waiting: forget where it was.
    const auto found = bar_slots_.find(bar.waiting_key);
    // The slot is compared because a later request with the same key may have taken over the map
    // entry, which must then stay.
    if (found != bar_slots_.end() && found->second == slot) bar_slots_.erase(found);
  }
  bar.record = record_number_;
  bar.answer = 0;
  bar.start_ns = at_ns;
  bar.latency_us.reset();
  bar.label = record.tool.empty() ? record.method : record.tool;
  bar.error = false;
  bar.alert = !record.alerts.empty() || !record.findings.empty();
  bar.waiting_key = bar_key(session_count_, *record.seq);
  bar_slots_[bar.waiting_key] = slot;
  ++bar_count_;
}

void TracePageData::add_answer(const RecordFields& record) {
  if (!record.req_seq || record.dir != "to_agent") return;
  const auto found = bar_slots_.find(bar_key(session_count_, *record.req_seq));
  if (found == bar_slots_.end()) return;
  PageBar& bar = bars_[found->second];
  // Erasing the entry makes the first answer final: a second response to the same request finds
  // nothing and leaves the bar alone.
  bar_slots_.erase(found);
  bar.answer = record_number_;
  bar.latency_us = record.latency_us.value_or(0);
  bar.error = record.error;
  bar.alert = bar.alert || !record.alerts.empty() || !record.findings.empty();
}

void TracePageData::add_mark(const RecordFields& record, int64_t at_ns, MarkKind kind) {
  if (marks_.size() < kPageMarks) marks_.emplace_back();
  PageMark& mark = marks_[mark_count_ % kPageMarks];
  mark.record = record_number_;
  mark.at_ns = at_ns;
  mark.kind = kind;
  mark.label = record.method;
  ++mark_count_;
}

void TracePageData::add_message(const RecordFields& record, std::string_view line) {
  if (messages_.size() < kPageMessages) messages_.emplace_back();
  PageLine& kept = messages_[message_count_ % kPageMessages];
  kept.record = record_number_;
  kept.session = session_count_;
  kept.cut = line.size() > kPageMessageBytes;
  kept.line.assign(line.substr(0, kPageMessageBytes));
  // A cut line cannot be read again; its fields are kept as they were read.
  if (kept.cut) {
    kept.fields = record;
  } else {
    kept.fields.reset();
  }
  ++message_count_;
}

void TracePageData::add_notes(const RecordFields& record, std::string_view line) {
  const std::string& subject = record.tool.empty() ? record.method : record.tool;
  bool kept_any = false;
  for (const std::string& alert : record.alerts) {
    // Alerts and findings have separate limits, so a flood of one kind does not crowd out the
    // other.
    if (alert_notes_ >= kPageNotes) break;
    ++alert_notes_;
    notes_.push_back({record_number_, true, record.ts, subject, alert, {}, {}});
    kept_any = true;
  }
  for (const RecordFinding& finding : record.findings) {
    if (finding_notes_ >= kPageNotes) break;
    ++finding_notes_;
    notes_.push_back(
        {record_number_, false, record.ts, subject, finding.rule, finding.where, finding.excerpt});
    kept_any = true;
  }
  // The line is stored once per record however many notes it gave, and left out when it is too
  // long or would pass the total byte budget. The notes themselves stay either way.
  if (kept_any && line.size() <= kPageMessageBytes &&
      note_line_bytes_ + line.size() <= kPageNoteBytes) {
    note_line_bytes_ += line.size();
    note_lines_.emplace(record_number_, std::string(line));
  }
}

void TracePageData::count_in_density(int64_t at_ns, bool error, bool alert) {
  DensityStrip& d = density_;
  int64_t offset = at_ns - d.start_ns;
  if (offset < 0) offset = 0;  // a clock that stepped back
  // Widen the bins until the time fits, merging neighbours.
  while (offset / d.bin_ns >= static_cast<int64_t>(kDensityBins)) {
    // Going upward in place works because slot i is written after it was read and slots 2i and 2i
    // + 1 are still untouched: old bins 6 and 7 end up in bin 3. The upper half is then cleared,
    // and 5 used bins become 3.
    for (size_t i = 0; i < kDensityBins / 2; ++i) {
      d.requests[i] = d.requests[2 * i] + d.requests[2 * i + 1];
      d.errors[i] = d.errors[2 * i] + d.errors[2 * i + 1];
      d.alerts[i] = d.alerts[2 * i] + d.alerts[2 * i + 1];
    }
    for (size_t i = kDensityBins / 2; i < kDensityBins; ++i) {
      d.requests[i] = d.errors[i] = d.alerts[i] = 0;
    }
    d.used = (d.used + 1) / 2;
    d.bin_ns *= 2;
  }
  const size_t bin = static_cast<size_t>(offset / d.bin_ns);
  if (error) {
    ++d.errors[bin];
  } else {
    ++d.requests[bin];
    if (alert) ++d.alerts[bin];
  }
  d.used = std::max(d.used, bin + 1);
}

}  // namespace kmi
