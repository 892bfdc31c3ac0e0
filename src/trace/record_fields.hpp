#pragma once

// The members of one record of a trace that the report and its other
// renderings use, read with the JSON cursor (json/json_cursor.hpp): only
// those members are decoded, the rest (the message above all) is stepped
// over. Pure functions; callable from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kmi {

// One entry of a record's "findings": what a detection rule found, and where.
struct RecordFinding {
  std::string rule;
  std::string where;
  std::string excerpt;
  std::string subject;  // the listing entry it is in, e.g. `tool "add"`; may be empty
};

// The kinds of record the report knows; any other kind is kOther.
// kExchange is the forwarding proxy's record of an HTTP exchange that
// carried no JSON-RPC message.
enum class RecordKind {
  kStart, kRequest, kResponse, kNotification, kInvalid, kStderr, kDropped, kGap, kExchange, kOther
};

// The "http" member of a record written by the forwarding proxy.
struct RecordHttp {
  bool present = false;
  uint64_t exchange = 0;
  std::string method;
  std::string path;
  uint64_t status = 0;  // 0 on requests
  std::string via;
  std::string session;  // empty when the exchange had none
};

// The members of one record that the viewer uses, strings decoded.
struct RecordFields {
  std::optional<uint64_t> seq;
  std::string ts;
  std::string run;  // the recording run's short id; empty in older traces
  std::string dir;
  std::string kind;
  RecordKind known_kind = RecordKind::kOther;  // `kind`, classified as it is read
  std::string method;
  std::string tool;
  std::string text;
  std::optional<uint64_t> latency_us;
  std::optional<uint64_t> req_seq;
  uint64_t count = 0;  // of a "dropped" or "gap" record
  bool error = false;
  bool unmatched = false;
  std::vector<std::string> argv;  // of a "start" record
  std::vector<std::string> alerts;
  std::vector<RecordFinding> findings;
  RecordHttp http;
  // The "message" member's text as it stands in the line (its brackets
  // checked, the rest unread); empty when there is none. Valid while the
  // line is.
  std::string_view message;
};

// Reads `line` as one record object. Fails (nullopt) on a line that is not a
// single well-formed JSON object, such as one cut short while being written.
// Members of the wrong type are treated as absent.
std::optional<RecordFields> parse_record(std::string_view line);

// parse_record into `record`, whose strings and lists are reused from line
// to line so that reading a large file allocates almost nothing; `scratch`
// likewise. False where parse_record gives nothing.
bool parse_record_into(std::string_view line, RecordFields& record, std::string& scratch);

// For a reader that reads a record's message itself, and would not have it
// stepped over first: called at the "message" member with the members read
// so far and the rest of the line up to its closing brace, which is the
// message when that is the record's last member (as the recorder writes
// it). True when it read that text as exactly one JSON value: the line is
// then read no further, and `message` is that text. False has the message
// stepped over like any other member.
using MessageTaker = std::function<bool(const RecordFields& so_far, std::string_view message)>;
bool parse_record_into(std::string_view line, RecordFields& record, std::string& scratch,
                       const MessageTaker& take_message);

// A record the report counts: numbered, timed, of a kind it knows. Others
// (kinds of later versions among them) are counted as unknown lines.
bool is_record(const RecordFields& record);

// The run id a record line begins with ({"seq":N,"ts":"…","run":"…"), read
// from the first bytes of a line too long to be read whole; empty when it
// is not there.
std::string run_in_head(std::string_view head);

// Called with each record read whole (whatever its kind and session, before
// it is added) and the line it came from: other renderings of a trace, such
// as the HTML page, collect what they show beside the figures this way.
using RecordObserver = std::function<void(const RecordFields& record, std::string_view line)>;

}  // namespace kmi
