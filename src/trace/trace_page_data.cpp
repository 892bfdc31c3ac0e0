/*
 * Reduces a trace, one record at a time, to the bounded data a page shows. add numbers each
 * accepted record, finds its session key and passes it to helpers that fill the sessions, request
 * bars, marks, messages, notes, latency bins and density strip. Bars, marks and messages are rings
 * whose newest entries overwrite the oldest; sessions, notes and latency names stop growing at
 * their limits. Records must come in file order, since an answer looks for a bar already made and
 * a handshake for a session already started.
 */
#include "trace/trace_page_data.hpp"

#include <algorithm>
#include <bit>
#include <nlohmann/json.hpp>

#include "trace/html_escape.hpp"

namespace kmi {

namespace {

// Texts kept from the trace are cut to this many bytes (the page shows
// fewer), so that a hostile name costs little however often it comes.
constexpr size_t kKeptText = 1024;
// Limits the string words kept of one start record's argv; further ones are dropped.
constexpr size_t kKeptArgs = 256;

std::string capped(std::string_view text) { return std::string(utf8_prefix(text, kKeptText)); }

// The string at `pointer` in `value`, or empty.
std::string string_at(const nlohmann::json& value, const char* pointer) {
  const nlohmann::json::json_pointer at(pointer);
  // Asked first because at() throws when the path is missing. A value that is not a string also
  // gives an empty text.
  if (!value.contains(at)) return {};
  const nlohmann::json& found = value.at(at);
  return found.is_string() ? capped(found.get_ref<const std::string&>()) : std::string();
}

// Malformed JSON gives a discarded value instead of an exception. Callers test is_object(), which
// is false for it.
nlohmann::json parse_quietly(std::string_view line) {
  return nlohmann::json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
}

// kOther records are numbered and kept as messages but placed nowhere on the timeline; kUnknown
// ones are ignored entirely and take no record number.
enum class Kind { kStart, kRequest, kResponse, kNotification, kGap, kExchange, kOther, kUnknown };

// Decided by length first: this runs for every record of the file.
Kind kind_of(std::string_view kind) {
  switch (kind.size()) {
    case 3:
      return kind == "gap" ? Kind::kGap : Kind::kUnknown;
    case 5:
      return kind == "start" ? Kind::kStart : Kind::kUnknown;
    case 6:
      return kind == "stderr" ? Kind::kOther : Kind::kUnknown;
    case 7:
      return kind == "request"                        ? Kind::kRequest
             : kind == "invalid" || kind == "dropped" ? Kind::kOther
                                                      : Kind::kUnknown;
    case 8:
      return kind == "response"   ? Kind::kResponse
             : kind == "exchange" ? Kind::kExchange
                                  : Kind::kUnknown;
    case 12:
      return kind == "notification" ? Kind::kNotification : Kind::kUnknown;
    default:
      return Kind::kUnknown;
  }
}

// Once kLatencyNames names are held, a new name is dropped while the known ones go on counting.
// The limit keeps a trace full of distinct names from growing the map.
void add_latency(std::map<std::string, LatencyBins, std::less<>>& rows, const std::string& name,
                 uint64_t latency_us) {
  auto found = rows.find(name);
  if (found == rows.end()) {
    if (rows.size() >= kLatencyNames) return;
    found = rows.emplace(name, LatencyBins{}).first;
  }
  ++found->second[latency_bin(latency_us)];
}

}  // namespace

// Each power of two is split into four equal bins, chosen by the two bits below the highest one.
// For 250, top is 7 and 250 >> 5 is 7, whose low bits give quarter 3, so the bin is 6 * 4 + 3 =
// 27. Value 4 lands in bin 4, directly after the exact ones.
size_t latency_bin(uint64_t latency_us) {
  if (latency_us < 4) return static_cast<size_t>(latency_us);  // 0..3: exact
  const int top = std::bit_width(latency_us) - 1;                // 2^top <= latency
  const auto quarter = static_cast<size_t>((latency_us >> (top - 2)) & 3);
  return static_cast<size_t>(top - 1) * 4 + quarter;
}

// The smallest latency that latency_bin puts in `bin`. Bin 27 gives top 7 and 128 + 3 * 32 = 224,
// so it covers 224 to 255. The two functions must change together.
uint64_t latency_bin_floor(size_t bin) {
  if (bin < 4) return bin;
  const size_t top = bin / 4 + 1;
  return (uint64_t{1} << top) + (uint64_t{bin % 4} << (top - 2));
}

// Keys of named runs start at 2^32, so they stay apart from the small session counts that serve as
// keys for records without a run.
uint64_t TracePageData::session_key(const RecordFields& record) {
  // Records name their run; older traces hold one session per start record.
  if (record.run.empty()) return session_count_;
  const auto found = runs_.find(record.run);
  if (found != runs_.end()) return found->second;
  // Bounds the map: runs first met after this many share key 0, while those already held keep
  // their own keys.
  if (runs_.size() >= 100'000) return 0;
  const uint64_t key = (uint64_t{1} << 32) + runs_.size();
  runs_.emplace(record.run, key);
  return key;
}

// A record without a sequence number, a time or a known kind is left out before it is numbered.
// The number is raised before any helper runs, because they store it to refer to this record.
void TracePageData::add(const RecordFields& record, std::string_view line) {
  const Kind kind = kind_of(record.kind);
  if (!record.seq || record.ts.empty() || kind == Kind::kUnknown) return;
  ++record_number_;
  // Times are read only where the page places something.
  const auto time = [this, &record]() { return time_of(record.ts); };
  // Tried again with each record until one has a readable time, which then stays the zero point.
  if (!zero_ns_) zero_ns_ = time();
  if (kind == Kind::kStart) {
    start_session(record, line);
    return;
  }
  const uint64_t session = session_key(record);
  if (kind == Kind::kGap) gaps_ += record.count;
  if (kind == Kind::kExchange) ++exchanges_;
  add_message(record, session, line);
  const bool flagged = !record.alerts.empty() || !record.findings.empty();
  if (flagged) add_notes(record, line);
  if (record.method.size() == 10 && record.method == "initialize") {
    read_handshake(record, session, line);
  }
  if (kind == Kind::kRequest) {
    const bool to_server = record.dir == "to_server";
    if (to_server) ++requests_;
    if (const std::optional<int64_t> at_ns = time()) {
      if (to_server) {
        add_request_bar(record, session, *at_ns);
        count_in_density(*at_ns, false, flagged);
      } else {
        add_mark(record, *at_ns, MarkKind::kServerRequest);
      }
    }
  } else if (kind == Kind::kNotification) {
    if (const std::optional<int64_t> at_ns = time()) {
      add_mark(record, *at_ns, record.dir == "to_agent" ? MarkKind::kToAgent : MarkKind::kToServer);
    }
  } else if (kind == Kind::kResponse) {
    // Done even when the answer's own time is unreadable, since a bar needs only the latency and
    // the record number.
    add_answer(record, session);
    if (record.latency_us) {
      if (!record.method.empty()) add_latency(method_latencies_, record.method, *record.latency_us);
      if (!record.tool.empty()) add_latency(tool_latencies_, record.tool, *record.latency_us);
    }
    if (record.error) {
      // An error is counted at the time of its response, not at that of the request it answers.
      if (const std::optional<int64_t> at_ns = time()) count_in_density(*at_ns, true, false);
    }
  }
}

// Keeps the earliest time seen as well as returning this one, since records need not be in time
// order. Times that are never asked for do not take part.
std::optional<int64_t> TracePageData::time_of(std::string_view ts) {
  const std::optional<int64_t> at_ns = read_time(ts);
  if (at_ns && (!earliest_ns_ || *at_ns < *earliest_ns_)) earliest_ns_ = at_ns;
  return at_ns;
}

std::optional<int64_t> TracePageData::read_time(std::string_view ts) {
  // Records come many to the minute: "YYYY-MM-DDTHH:MM:" is read once, and
  // of the others only "SS.fraction" and the zone.
  constexpr size_t kMinute = 17;
  if (ts.size() > kMinute + 2 && minute_ns_ && ts.substr(0, kMinute) == minute_) {
    const char s1 = ts[kMinute];
    const char s2 = ts[kMinute + 1];
    if (s1 >= '0' && s1 <= '6' && s2 >= '0' && s2 <= '9') {
      const std::optional<int64_t> fraction = parse_utc_fraction(ts, kMinute + 2);
      const int64_t second = (s1 - '0') * 10 + (s2 - '0');
      // Second 60 is let through for leap seconds. Whatever the short way cannot read falls to the
      // full parse below.
      if (fraction && second <= 60) {
        return *minute_ns_ + second * 1'000'000'000 + *fraction;
      }
    }
  }
  const std::optional<int64_t> at_ns = parse_utc_nanoseconds(ts);
  if (at_ns && ts.size() > kMinute) {
    minute_.assign(ts.substr(0, kMinute));
    // The base is the minute at second zero. A later time in the same minute ending in "07.5Z"
    // then adds 7,000,000,000 and 500,000,000 nanoseconds to it. If this parse fails, the base is
    // empty and the short way is not used.
    minute_ns_ = parse_utc_nanoseconds(minute_ + "00Z");
  }
  return at_ns;
}

void TracePageData::start_session(const RecordFields& record, std::string_view line) {
  ++session_count_;
  // Taken after the count is raised, so that a session without a run gets its new number as key,
  // and the records that follow it get the same one.
  const uint64_t key = session_key(record);
  // Sessions over the limit are still counted and keyed, but not described.
  if (sessions_.size() >= kPageSessions) return;
  PageSession session;
  session.number = session_count_;
  session.key = key;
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
        if (word.is_string() && session.argv.size() < kKeptArgs) {
          session.argv.push_back(capped(word.get_ref<const std::string&>()));
        }
      }
    }
  }
  sessions_.push_back(std::move(session));
}

// Fills in the names and versions of client and server from the two halves of an initialize
// exchange. Each half is parsed only while its name is still empty, so repeated handshakes cost no
// JSON parsing once the names are known.
void TracePageData::read_handshake(const RecordFields& record, uint64_t key,
                                   std::string_view line) {
  auto found = std::find_if(sessions_.begin(), sessions_.end(),
                            [key](const PageSession& s) { return s.key == key; });
  if (found == sessions_.end()) {
    if (!sessions_.empty()) return;  // a session not described
    sessions_.push_back(PageSession{});  // records before any start record
    sessions_.back().key = key;
    // push_back may have moved the elements, so the iterator is taken anew; the vector was empty,
    // so the new session is the first.
    found = sessions_.begin();
  }
  PageSession& session = *found;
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
    // The server's answer settles the protocol version and replaces the one the client proposed.
    if (!agreed.empty()) session.protocol = agreed;
  }
}

void TracePageData::add_request_bar(const RecordFields& record, uint64_t session,
                                    int64_t at_ns) {
  if (bars_.size() < kPageBars) bars_.emplace_back();
  // While the ring is filling, this is the element just appended; once full, it is the oldest bar.
  const size_t slot = bar_count_ % kPageBars;
  PageBar& bar = bars_[slot];
  if (bar.record != 0) {
    // The evicted request is no longer found by its key.
    const auto found = bar_slots_.find(bar_key(bar.session, bar.seq));
    // A later request with the same key may have taken over the entry, so it is erased only if it
    // still points to this slot. This must happen before the bar's session and seq are
    // overwritten, as the key is made from them.
    if (found != bar_slots_.end() && found->second == slot) bar_slots_.erase(found);
  }
  bar.record = record_number_;
  // Zero means not answered yet; add_answer relies on it.
  bar.answer = 0;
  bar.start_ns = at_ns;
  bar.latency_us.reset();
  bar.label.assign(utf8_prefix(record.tool.empty() ? record.method : record.tool, kKeptText));
  bar.error = false;
  bar.alert = !record.alerts.empty() || !record.findings.empty();
  bar.session = session;
  bar.seq = *record.seq;
  bar_slots_[bar_key(session, bar.seq)] = slot;
  ++bar_count_;
}

// Folds the pair into one number for the map. Different pairs can give the same key, so find_bar
// compares session and seq again before it trusts a slot.
uint64_t TracePageData::bar_key(uint64_t session, uint64_t seq) {
  return session * 0x9E3779B97F4A7C15ULL ^ seq;
}

PageBar* TracePageData::find_bar(uint64_t session, uint64_t seq) {
  const size_t held = bars_.size();
  // Most answers follow their request closely: the newest few first.
  for (size_t back = 1; back <= std::min<size_t>(held, 8); ++back) {
    // bar_count_ is at least the number of bars held, so the subtraction cannot wrap.
    PageBar& bar = bars_[(bar_count_ - back) % kPageBars];
    if (bar.session == session && bar.seq == seq) return &bar;
  }
  // Sessions may be interleaved in the file, so the others are found by key.
  const auto found = bar_slots_.find(bar_key(session, seq));
  if (found == bar_slots_.end()) return nullptr;
  PageBar& bar = bars_[found->second];
  return bar.session == session && bar.seq == seq ? &bar : nullptr;
}

// Bars are made only for requests to the server, so only responses going to the agent can close
// one. An answer whose request has left the ring, or was never seen, changes nothing.
void TracePageData::add_answer(const RecordFields& record, uint64_t session) {
  if (!record.req_seq || record.dir != "to_agent") return;
  PageBar* bar = find_bar(session, *record.req_seq);
  // The first answer stands; a second one for the same request is ignored.
  if (bar == nullptr || bar->answer != 0) return;
  bar->answer = record_number_;
  bar->latency_us = record.latency_us.value_or(0);
  bar->error = record.error;
  // An alert or finding on either the request or its answer marks the bar.
  bar->alert = bar->alert || !record.alerts.empty() || !record.findings.empty();
}

void TracePageData::add_mark(const RecordFields& record, int64_t at_ns, MarkKind kind) {
  if (marks_.size() < kPageMarks) marks_.emplace_back();
  PageMark& mark = marks_[mark_count_ % kPageMarks];
  mark.record = record_number_;
  mark.at_ns = at_ns;
  mark.kind = kind;
  mark.label.assign(utf8_prefix(record.method, kKeptText));
  ++mark_count_;
}

// Keeps the newest kPageMessages lines. Slots are reused, so every member is set again here, or it
// would still describe the record that was overwritten.
void TracePageData::add_message(const RecordFields& record, uint64_t session,
                                std::string_view line) {
  if (messages_.size() < kPageMessages) messages_.emplace_back();
  PageLine& kept = messages_[message_count_ % kPageMessages];
  kept.record = record_number_;
  kept.session = session;
  kept.cut = line.size() > kPageMessageBytes;
  kept.line.assign(line.substr(0, kPageMessageBytes));
  // A cut line cannot be read again; its fields are kept as they were read,
  // cut as names are, with one alert and one finding standing for the rest.
  if (kept.cut) {
    RecordFields& f = kept.fields.emplace();
    f.seq = record.seq;
    f.ts = capped(record.ts);
    f.dir = capped(record.dir);
    // Needs no cap: kind_of has already limited it to a few short words.
    f.kind = record.kind;
    f.method = capped(record.method);
    f.tool = capped(record.tool);
    f.text = capped(record.text);
    f.latency_us = record.latency_us;
    f.req_seq = record.req_seq;
    f.count = record.count;
    f.error = record.error;
    f.unmatched = record.unmatched;
    if (!record.alerts.empty()) f.alerts.push_back(capped(record.alerts.front()));
    if (!record.findings.empty())
      f.findings.push_back({capped(record.findings.front().rule), {}, {}});
  } else {
    // The slot may hold the fields of an earlier, cut line.
    kept.fields.reset();
  }
  ++message_count_;
}

void TracePageData::add_notes(const RecordFields& record, std::string_view line) {
  const std::string subject = capped(record.tool.empty() ? record.method : record.tool);
  bool kept_any = false;
  for (const std::string& alert : record.alerts) {
    // Alerts and findings have separate limits, so a flood of one cannot crowd out the other.
    if (alert_notes_ >= kPageNotes) break;
    ++alert_notes_;
    notes_.push_back({record_number_, true, capped(record.ts), subject, capped(alert), {}, {}});
    kept_any = true;
  }
  for (const RecordFinding& finding : record.findings) {
    if (finding_notes_ >= kPageNotes) break;
    ++finding_notes_;
    notes_.push_back({record_number_, false, capped(record.ts), subject, capped(finding.rule),
                      capped(finding.where), capped(finding.excerpt)});
    kept_any = true;
  }
  // The line is stored once per record, however many notes it has, and outside the message ring,
  // so later messages do not overwrite it. A line that would exceed the byte budget is left out,
  // though a shorter one may still fit later.
  if (kept_any && line.size() <= kPageMessageBytes &&
      note_line_bytes_ + line.size() <= kPageNoteBytes) {
    note_line_bytes_ += line.size();
    note_lines_.emplace(record_number_, std::string(line));
  }
}

// Counts into a fixed number of bins whose width doubles as the trace grows longer, so the strip
// takes constant memory. The first time counted fixes the start.
void TracePageData::count_in_density(int64_t at_ns, bool error, bool alert) {
  DensityStrip& d = density_;
  if (!density_started_) {
    d.start_ns = at_ns;
    density_started_ = true;
  }
  int64_t offset = at_ns - d.start_ns;
  if (offset < 0) offset = 0;  // a clock that stepped back
  // Widen the bins until the time fits, merging neighbours.
  while (offset / d.bin_ns >= static_cast<int64_t>(kDensityBins)) {
    // Merging in place works because bin i is written from bins 2i and 2i + 1, which no earlier
    // step has overwritten.
    for (size_t i = 0; i < kDensityBins / 2; ++i) {
      d.requests[i] = d.requests[2 * i] + d.requests[2 * i + 1];
      d.errors[i] = d.errors[2 * i] + d.errors[2 * i + 1];
      d.alerts[i] = d.alerts[2 * i] + d.alerts[2 * i + 1];
    }
    for (size_t i = kDensityBins / 2; i < kDensityBins; ++i) {
      // The upper half still holds counts already merged into the lower half and would count them
      // twice.
      d.requests[i] = d.errors[i] = d.alerts[i] = 0;
    }
    // Rounds up so that a last unpaired bin is kept: 5 used bins become 3.
    d.used = (d.used + 1) / 2;
    d.bin_ns *= 2;
  }
  const size_t bin = static_cast<size_t>(offset / d.bin_ns);
  if (error) {
    ++d.errors[bin];
  } else {
    ++d.requests[bin];
    // Alerts are a subset of the requests in the bin, whereas errors are counted apart from them.
    if (alert) ++d.alerts[bin];
  }
  // Times may arrive out of order, so an earlier bin must not shrink the used range.
  d.used = std::max(d.used, bin + 1);
}

}  // namespace kmi
