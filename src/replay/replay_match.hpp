#pragma once

// How `replay` tells which recorded request an incoming one is, and whether
// two answers are the same: one table of rules, shared by serve, verify and
// load.
//
// The rules, applied to a message before it is keyed or compared:
//   1. "id" is never part of it: the peer that numbers requests changes.
//   2. Secrets are redacted as the record redacts them (redact_value), on
//      both sides, so that a live token meets its "[REDACTED:<kind>]" and a
//      trace written with --no-redact matches as well.
//   3. Every member named "_meta", at any depth, is left out: it carries a
//      progressToken and other bookkeeping that changes from run to run.
//   4. Each --ignore pointer (a JSON Pointer into the message, for example
//      /params/arguments/when) is left out.
// A request's key is then its method, its tool name for tools/call, and the
// compact text of what is left of its params (members sorted, numbers
// written one way: the program's compact writer).
//
// Recorded requests with one key are answered first in, first out; with
// strict order a request is answered only when it is the next one the trace
// holds. Memory grows with the distinct keys and, per key, with the runs of
// like answers: a trace that repeats a request a million times with the
// same answer holds it once.
//
// Everything here belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_arena.hpp"
#include "json/protocol.hpp"
#include "json/writer_form.hpp"

namespace kmi {

struct MatchRules {
  std::vector<std::string> ignore;  // JSON Pointers into the message
  bool strict_order = false;
};

// Whether `text` is a JSON Pointer: empty, or "/" and reference tokens in
// which "~" is followed only by "0" or "1".
bool is_json_pointer(std::string_view text);

// `message` under the rules above (the id left out, secrets redacted, every
// "_meta" and every ignored pointer removed).
JsonValue normalise_message(const JsonValue& message, const MatchRules& rules);
// The same on `message` itself.
void normalise_in_place(JsonValue& message, const MatchRules& rules);

// A request's key, from its message as it came or as recorded.
struct RequestKey {
  std::string key;    // the text requests are matched by
  std::string label;  // method, and the tool for tools/call: for reports
  std::string method;
  JsonValue params;  // normalised params (null when absent)
  // Set when the key's text is known to need no redaction (no escape and
  // no word of a secret: may_need_redaction); when not set, the table
  // finds out for itself.
  bool plain = false;
};
RequestKey request_key(const JsonValue& message, const MatchRules& rules);
// The same from a message the caller no longer needs, normalised in place
// without a copy (the serving path).
RequestKey request_key(JsonValue&& message, const MatchRules& rules);

// Keys of incoming request lines read in one pass, without building their
// value. Only lines where that is certain to give request_key's key are
// taken: no --ignore rules, no "_meta" in params, an id that is neither
// null nor an object or array, no result or error, and no member whose key
// sorts after "params" (rare, and read the full way). Three ways, the
// cheapest that applies first:
//   - a line already in the compact writer's form (as the record writes a
//     message: members sorted, read_writer_form) whose method and params
//     redaction cannot change (may_need_redaction) is keyed from its text
//     as it stands;
//   - any other line in the one-pass reader's form has its params written
//     anew with members sorted (CompactRequestReader), through the
//     record's redaction only when redaction could change something;
//   - the rest (white space, escapes, non-ASCII, fractions) are written
//     whole by read_message_outline through the redaction, and the key is
//     cut from that text.
// Belongs to one thread.
class QuickKeyReader {
 public:
  // True, with the key and the id's compact text, when `line` is such a
  // request; false when the caller must read it the full way. `form`, when
  // given, holds the line's members as read_writer_form read them.
  bool read(std::string_view line, const MatchRules& rules, std::string& key, std::string& id_text,
            const std::vector<FormMember>* form = nullptr);
  // Whether the key read last is known to need no redaction: the method
  // and params were looked at and hold no escape and no word of a secret.
  bool last_plain() const { return last_plain_; }

  // The key read() gives when redaction leaves the request as it is, made
  // without looking for what redaction would change (the first two ways
  // only). The key is the request's only when its text needs no redaction,
  // which the caller must know: ReplayTable::take_plain gives answers only
  // for recorded keys that need none, and a text that equals one of those
  // needs none either. The serving path, where that saves a scan of every
  // request's params.
  bool read_plain(std::string_view line, const MatchRules& rules, std::string& key,
                  std::string& id_text);

 private:
  // The first way and the third.
  // With `check`, declines a line whose method or params redaction could
  // change.
  bool read_written(std::string_view line, bool check, std::string& key, std::string& id_text,
                    const std::vector<FormMember>* form = nullptr);
  bool read_outlined(std::string_view line, std::string& key, std::string& id_text);

  std::vector<FormMember> members_;
  CompactRequestReader compact_;
  std::string plain_method_;  // a method that redaction leaves as it is
  MessageOutline outline_;
  std::string text_;
  bool last_plain_ = false;
};

// One place where two values differ: a JSON Pointer, and the compact text
// of each side there (nullopt where that side has nothing).
struct ValueDifference {
  std::string pointer;
  std::optional<std::string> recorded;
  std::optional<std::string> live;
};

// The places where `recorded` and `live` differ, in a fixed order (object
// members by name, array elements by index), at most `limit` of them.
// Pointers start with `prefix` (for example "/params").
std::vector<ValueDifference> diff_values(const JsonValue& recorded, const JsonValue& live,
                                         size_t limit, const std::string& prefix = {});

// Appends `token` escaped for a JSON Pointer ("~" as "~0", "/" as "~1").
void append_pointer_token(std::string& pointer, std::string_view token);

// A recorded request that an incoming one could be mistaken for.
struct NearMiss {
  std::string label;            // the recorded request's method and tool
  uint64_t seq = 0;             // its seq in the trace (the first of its key)
  size_t differences = 0;       // how many pointers differ
  std::string first_pointer;    // the first of them
};

// The text a miss is reported with, for example "no recorded answer for
// tools/call echo; nearest recorded request: #4 tools/call echo, first
// difference at /params/arguments/message (1 difference)".
std::string describe_miss(const RequestKey& key, const std::optional<NearMiss>& nearest,
                          bool strict_order);

// The recorded requests and their answers. Answers are numbers that the
// caller gives out (an index into its own store of answer texts).
class ReplayTable {
 public:
  explicit ReplayTable(MatchRules rules) : rules_(std::move(rules)) {}

  const MatchRules& rules() const { return rules_; }

  // Adds the recorded request `key` (seq `seq` in the trace), answered by
  // `answer`, after every request added before it.
  // `plain` tells that the key's text is known to need no redaction; when
  // it is not, the table looks (once for each distinct key).
  void add(const RequestKey& key, uint64_t seq, uint32_t answer) {
    add(key.key, seq, answer, key.plain);
  }
  void add(const std::string& key, uint64_t seq, uint32_t answer, bool plain = false);

  // The answer for an incoming request with `key`, taken so that it is
  // not given twice; nullopt when none is left for it (or, in strict order,
  // when it is not the next recorded request).
  std::optional<uint32_t> take(const std::string& key);
  // take() for a key that was recorded and needs no redaction; nullopt
  // for any other (see QuickKeyReader::read_plain), which the caller then
  // keys the careful way and take()s.
  std::optional<uint32_t> take_plain(const std::string& key);

  // The recorded request nearest to `key`: of the same method, with the
  // fewest differing pointers in params (ties: the first recorded).
  // nullopt when no request of that method was recorded. In strict order,
  // when the trace's next request is of the same method, that one.
  std::optional<NearMiss> nearest(const RequestKey& key) const;

  // Recorded requests not yet taken.
  uint64_t unused() const { return unused_; }
  // Requests added, and distinct keys among them.
  uint64_t recorded() const { return recorded_; }
  size_t distinct() const { return entries_.size(); }

 private:
  struct Run {
    uint32_t answer;
    uint64_t count;
  };
  // A recorded request's method, tool and params are read back from its
  // key when a miss needs them.
  struct Entry {
    std::string_view key;  // in keys_
    uint64_t first_seq = 0;
    // Answers in recorded order, like ones merged: the first, then the
    // rest (most requests have one).
    Run first{0, 0};
    std::vector<Run> more;
    size_t head = 0;  // the first run not yet used up
    bool plain = false;  // the key's text needs no redaction
    size_t runs() const { return 1 + more.size(); }
    Run& run(size_t i) { return i == 0 ? first : more[i - 1]; }
  };
  // The index of the entry for `key` in entries_, or -1.
  int64_t find(const std::string& key, uint64_t hash) const;
  // Takes the next answer of the entry `index`, as take() does.
  std::optional<uint32_t> take_at(size_t index);
  void place(uint64_t hash, uint32_t index);
  // A key's hash, eight bytes at a step: every request answered is looked
  // up by a key of some hundred bytes.
  static uint64_t key_hash(std::string_view key);

  MatchRules rules_;
  // The distinct keys' texts, one after another in the order first
  // recorded.
  TextArena keys_;
  // Entries in the order their keys were first recorded, which is the
  // order a client that replays the session asks for them in: the answers
  // are read from memory in order, and only the slot is a jump. Slots hold
  // an entry's hash and 1 + its index (0: free), open addressing, at most
  // half full.
  struct Slot {
    uint64_t hash = 0;
    uint32_t entry = 0;
  };
  std::vector<Entry> entries_;
  std::vector<Slot> slots_;
  // Strict order: the keys in recorded order (as entry indexes), like
  // neighbours merged.
  struct Step {
    uint32_t entry;
    uint64_t count;
  };
  std::vector<Step> order_;
  size_t order_head_ = 0;
  uint64_t unused_ = 0;
  uint64_t recorded_ = 0;
};

}  // namespace kmi
