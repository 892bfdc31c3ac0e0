/*
 * Turns a line of a trace file back into RecordFields for the report. parse_record_into walks the
 * line's object once with a Cursor, maps each member name to a Member and passes the value to a
 * reader for its type; findings and http have readers of their own that walk the nested objects
 * the same way. The caller owns the record and the scratch string, so both can be reused from line
 * to line. A successful parse does not yet make a line a record: is_record, run on the result,
 * decides that. run_in_head stands apart and finds a run's id by plain text search, without
 * parsing.
 */
#include "trace/record_fields.hpp"

#include <cstring>

#include "json/json_cursor.hpp"

namespace kmi {
namespace {

// Reads "findings": an array of objects whose "rule", "where" and "excerpt"
// are strings. Entries of another shape are stepped over.
bool read_findings_member(Cursor& cur, std::vector<RecordFinding>& out) {
  // A value that is not an array is stepped over and leaves `out` as it was; only a failure to
  // step over it fails the line.
  if (cur.peek() != '[') return skip_value(cur, 0);
  ++cur.at;
  cur.skip_space();
  if (cur.eat(']')) return true;
  for (;;) {
    cur.skip_space();
    if (cur.peek() == '{') {
      ++cur.at;
      RecordFinding finding;
      cur.skip_space();
      if (!cur.eat('}')) {
        std::string key;
        for (;;) {
          cur.skip_space();
          key.clear();
          if (!read_string(cur, &key)) return false;
          cur.skip_space();
          if (!cur.eat(':')) return false;
          cur.skip_space();
          bool ok = true;
          if (key == "rule") {
            ok = read_string_member(cur, finding.rule);
          } else if (key == "where") {
            ok = read_string_member(cur, finding.where);
          } else if (key == "excerpt") {
            ok = read_string_member(cur, finding.excerpt);
          } else if (key == "subject") {
            ok = read_string_member(cur, finding.subject);
          } else {
            // The number passed to skip_value follows the nesting at the call: 0 for a record's
            // member, 1 for an entry of this array, 2 for a member of such an entry.
            ok = skip_value(cur, 2);
          }
          if (!ok) return false;
          cur.skip_space();
          if (cur.eat('}')) break;
          if (!cur.eat(',')) return false;
        }
      }
      // A finding without a rule, `{}` included, is left out without failing the line. The other
      // texts may be empty.
      if (!finding.rule.empty()) out.push_back(std::move(finding));
    } else if (!skip_value(cur, 1)) {
      return false;
    }
    cur.skip_space();
    if (cur.eat(']')) return true;
    if (!cur.eat(',')) return false;
  }
}

// The members of a record that the report reads.
enum class Member {
  // kOther stands for a name the report has no use for; its value is still stepped over, so
  // unknown members do not fail a line.
  kSeq, kTs, kRun, kDir, kKind, kMethod, kTool, kText, kLatency, kReqSeq, kCount, kError,
  kUnmatched, kArgv, kAlerts, kFindings, kMessage, kHttp, kOther
};

// Decided by length first, then compared at a length known to the compiler:
// this runs for every member of every line.
template <size_t N>
bool key_is(std::string_view key, const char (&name)[N]) {
  // Compares N - 1 bytes, N counting the literal's closing zero, and does not check the key's
  // length. The caller must have made sure that key.size() is N - 1, as the case labels below do:
  // under case 3, "seq" has N = 4 and three bytes are compared. A name placed under a smaller case
  // would read past the key's end, and one under a larger case would match on a prefix.
  return std::memcmp(key.data(), name, N - 1) == 0;
}

// Gives the same answer as kKnownKeys for the names found in both, so a member's meaning does not
// depend on which of the two found it. A new member needs an entry here under its exact length,
// and a case in parse_record_into.
Member member_named(std::string_view key) {
  const auto is = [&key](const auto& name) { return key_is(key, name); };
  switch (key.size()) {
    case 2: return is("ts") ? Member::kTs : Member::kOther;
    case 3:
      return is("seq") ? Member::kSeq : is("dir") ? Member::kDir : is("run") ? Member::kRun
                                                                          : Member::kOther;
    case 4:
      return is("kind")   ? Member::kKind
             : is("tool") ? Member::kTool
             : is("text") ? Member::kText
             : is("argv") ? Member::kArgv
             : is("http") ? Member::kHttp
                          : Member::kOther;
    case 5: return is("count") ? Member::kCount : is("error") ? Member::kError : Member::kOther;
    case 6: return is("method") ? Member::kMethod : is("alerts") ? Member::kAlerts : Member::kOther;
    case 7: return is("message") ? Member::kMessage : is("req_seq") ? Member::kReqSeq : Member::kOther;
    case 8: return is("findings") ? Member::kFindings : Member::kOther;
    case 9: return is("unmatched") ? Member::kUnmatched : Member::kOther;
    case 10: return is("latency_us") ? Member::kLatency : Member::kOther;
    default: return Member::kOther;
  }
}

// The keys the recorder writes, in the order it writes them, and the
// member each is (kOther for those the report does not read).
struct KnownKey {
  std::string_view name;
  Member member;
};
// The order affects speed only, since the search tries every entry before giving up. Entries
// marked kOther, such as "id", are worth keeping because they let the search step past those names
// without read_key. Names that are not listed, such as "error" or "argv", are resolved by
// member_named.
constexpr KnownKey kKnownKeys[] = {
    {"seq", Member::kSeq},         {"ts", Member::kTs},           {"run", Member::kRun},
    {"dir", Member::kDir},         {"kind", Member::kKind},       {"id", Member::kOther},
    {"method", Member::kMethod},   {"tool", Member::kTool},       {"latency_us", Member::kLatency},
    {"req_seq", Member::kReqSeq},  {"bytes", Member::kOther},     {"message", Member::kMessage},
};
constexpr size_t kKnownKeyCount = sizeof kKnownKeys / sizeof kKnownKeys[0];

// Reads the member name at the cursor. A record's keys are nearly always
// the recorder's own, in its order: the name after the one found last is
// compared first, where it stands, and found without a search for its
// closing quote; any other name is read as any key is. `next` is where the
// comparing starts, and is kept from member to member.
bool read_member_name(Cursor& cur, std::string& scratch, size_t& next, Member& member) {
  // The caller has checked that a quote stands at the cursor, so rest[0] is skipped unread and the
  // name begins at rest[1].
  const std::string_view rest = cur.text.substr(cur.at);
  for (size_t tried = 0; tried < kKnownKeyCount; ++tried) {
    const KnownKey& known = kKnownKeys[(next + tried) % kKnownKeyCount];
    const size_t size = known.name.size();
    // The size test keeps the index within the line. The quote must stand right after the name, so
    // "ts" does not match a longer key that begins with it.
    if (rest.size() < size + 2 || rest[size + 1] != '"') continue;
    // Compared here rather than by memcmp: names this short cost less
    // than the call.
    size_t i = 0;
    while (i < size && rest[1 + i] == known.name[i]) ++i;
    if (i < size) continue;
    cur.at += size + 2;
    member = known.member;
    // Continues after the entry found, wrapping from the last to the first. For example, with
    // `next` at 3 ("dir") and a record that goes straight to "kind", the second try matches (tried
    // = 1) and `next` becomes 5. A name read by the slow path below leaves `next` alone, so an
    // unlisted member does not lose the place.
    next = (next + tried + 1) % kKnownKeyCount;
    return true;
  }
  std::string_view key;
  if (!read_key(cur, scratch, key)) return false;
  member = member_named(key);
  return true;
}

// An empty or unknown kind gives kOther, which is_record rejects. As in member_named, each literal
// must stand under the case of its own length.
RecordKind kind_named(std::string_view kind) {
  using K = RecordKind;
  const auto is = [&kind](const auto& name) { return key_is(kind, name); };
  switch (kind.size()) {
    case 3: return is("gap") ? K::kGap : K::kOther;
    case 5: return is("start") ? K::kStart : K::kOther;
    case 6: return is("stderr") ? K::kStderr : K::kOther;
    case 7: return is("request") ? K::kRequest : is("invalid") ? K::kInvalid : is("dropped") ? K::kDropped : K::kOther;
    case 8: return is("response") ? K::kResponse : is("exchange") ? K::kExchange : K::kOther;
    case 12: return is("notification") ? K::kNotification : K::kOther;
    default: return K::kOther;
  }
}

// The "http" object of the forwarding proxy's records; members of another
// type or name are skipped.
bool read_http_member(Cursor& cur, std::string& scratch, RecordHttp& out) {
  // Starts afresh, so nothing stays from an earlier line or from an earlier "http" member of the
  // same line. A value that is not an object leaves `present` false.
  out = RecordHttp();
  if (!cur.eat('{')) return skip_value(cur, 0);
  out.present = true;
  cur.skip_space();
  if (cur.eat('}')) return true;
  for (;;) {
    cur.skip_space();
    std::string_view key;
    if (!read_key(cur, scratch, key)) return false;
    cur.skip_space();
    if (!cur.eat(':')) return false;
    cur.skip_space();
    bool ok = true;
    std::optional<uint64_t> number;
    if (key == "exchange" || key == "status") {
      // When the reader yields no number, the field becomes 0.
      ok = read_uint_member(cur, number);
      (key == "exchange" ? out.exchange : out.status) = number.value_or(0);
    } else if (key == "method") {
      ok = read_string_member(cur, out.method);
    } else if (key == "path") {
      ok = read_string_member(cur, out.path);
    } else if (key == "via") {
      ok = read_string_member(cur, out.via);
    } else if (key == "session") {
      ok = read_string_member(cur, out.session);
    } else {
      ok = skip_value(cur, 1);
    }
    if (!ok) return false;
    cur.skip_space();
    if (cur.eat('}')) return true;
    if (!cur.eat(',')) return false;
  }
}

}  // namespace

bool parse_record_into(std::string_view line, RecordFields& record, std::string& scratch) {
  // An empty taker is false when tested, so the message is stepped over by skip_message.
  return parse_record_into(line, record, scratch, MessageTaker());
}

bool parse_record_into(std::string_view line, RecordFields& record, std::string& scratch,
                       const MessageTaker& take_message) {
  // Every field but known_kind is emptied here, since the record may still hold the previous line.
  // A new field of RecordFields needs its reset here too, or its value carries over to lines that
  // lack the member. The strings and vectors are cleared rather than replaced, which lets them
  // keep their storage.
  record.seq.reset();
  record.ts.clear();
  record.run.clear();
  record.dir.clear();
  record.kind.clear();
  record.method.clear();
  record.tool.clear();
  record.text.clear();
  record.latency_us.reset();
  record.req_seq.reset();
  record.count = 0;
  record.error = false;
  record.unmatched = false;
  record.argv.clear();
  record.alerts.clear();
  record.findings.clear();
  record.http = RecordHttp();
  record.message = {};

  Cursor cur{line};
  cur.skip_space();
  if (!cur.eat('{')) return false;
  cur.skip_space();
  if (!cur.eat('}')) {
    size_t next_key = 0;
    for (;;) {
      cur.skip_space();
      Member member = Member::kOther;
      if (cur.peek() != '"' || !read_member_name(cur, scratch, next_key, member)) return false;
      cur.skip_space();
      if (!cur.eat(':')) return false;
      cur.skip_space();
      bool ok = true;
      switch (member) {
        case Member::kMessage: {
          const size_t start = cur.at;
          // The size test leaves at least one byte for `rest`. In `{"seq":1,"message":{}}`, 22
          // bytes long, `start` is 19 and `rest` is the two bytes `{}`. If another member followed
          // the message, `rest` would run on into it, so the taker must accept only a text that is
          // exactly one value.
          if (take_message && line.size() > start + 1 && line.back() == '}') {
            // What is read so far is a record up to its message: when the
            // rest, less the closing brace, is one value, so is the line.
            const std::string_view rest = line.substr(start, line.size() - 1 - start);
            // The taker sees just the members that came before the message, and must go by
            // record.kind, as known_kind is not worked out for this line yet. When it refuses, the
            // cursor has not moved and the message is read the ordinary way.
            if (take_message(record, rest)) {
              record.message = rest;
              record.known_kind = kind_named(record.kind);
              return true;
            }
          }
          ok = skip_message(cur);
          if (ok) record.message = line.substr(start, cur.at - start);
          break;
        }
        case Member::kSeq: ok = read_uint_member(cur, record.seq); break;
        case Member::kTs: ok = read_string_member(cur, record.ts); break;
        case Member::kRun: ok = read_string_member(cur, record.run); break;
        case Member::kDir: ok = read_string_member(cur, record.dir); break;
        case Member::kKind: ok = read_string_member(cur, record.kind); break;
        case Member::kMethod: ok = read_string_member(cur, record.method); break;
        case Member::kTool: ok = read_string_member(cur, record.tool); break;
        case Member::kText: ok = read_string_member(cur, record.text); break;
        case Member::kLatency: ok = read_uint_member(cur, record.latency_us); break;
        case Member::kReqSeq: ok = read_uint_member(cur, record.req_seq); break;
        case Member::kCount: {
          std::optional<uint64_t> count;
          ok = read_uint_member(cur, count);
          record.count = count.value_or(0);
          break;
        }
        case Member::kError: ok = read_bool_member(cur, record.error); break;
        case Member::kUnmatched: ok = read_bool_member(cur, record.unmatched); break;
        case Member::kArgv:
          // Cleared again so that a repeated member replaces the earlier one instead of adding to
          // it; the same holds for alerts and findings.
          record.argv.clear();
          ok = read_string_array_member(cur, record.argv);
          break;
        case Member::kAlerts:
          record.alerts.clear();
          ok = read_string_array_member(cur, record.alerts);
          break;
        case Member::kFindings:
          record.findings.clear();
          ok = read_findings_member(cur, record.findings);
          break;
        case Member::kHttp: ok = read_http_member(cur, scratch, record.http); break;
        case Member::kOther: ok = skip_value(cur, 0); break;
      }
      if (!ok) return false;
      cur.skip_space();
      if (cur.eat('}')) break;
      if (!cur.eat(',')) return false;
    }
  }
  cur.skip_space();
  record.known_kind = kind_named(record.kind);
  // Anything but space after the closing brace fails the line, although the fields are filled by
  // then. After a false return the record may be partly filled and should not be used.
  return cur.done();
}

std::optional<RecordFields> parse_record(std::string_view line) {
  RecordFields record;
  std::string scratch;
  if (!parse_record_into(line, record, scratch)) return std::nullopt;
  return record;
}

// Needs a record that was parsed successfully, as known_kind is set near the end of the parse.
// `{}` parses but fails here. A seq of 0 passes, because only its presence is tested.
bool is_record(const RecordFields& r) {
  return r.seq && !r.ts.empty() && r.known_kind != RecordKind::kOther;
}

// Works on a head cut off in mid-record, which the parser would refuse. The match is exact, with
// no space around the colon, and takes the first occurrence; the recorder writes "run" ahead of
// the message, so a "run" member inside the message comes later. An id whose closing quote is cut
// off, or that is longer than 64 bytes, gives an empty string.
std::string run_in_head(std::string_view head) {
  constexpr std::string_view kMember = "\"run\":\"";
  const size_t at = head.find(kMember);
  if (at == std::string_view::npos) return {};
  const size_t from = at + kMember.size();
  const size_t end = head.find('"', from);
  if (end == std::string_view::npos || end - from > 64) return {};
  return std::string(head.substr(from, end - from));
}

}  // namespace kmi
