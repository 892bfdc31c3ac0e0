#pragma once

// The recorded answers of one side of a trace, ready to be given again: for
// `replay serve` the server's answers to the client's requests, for verify
// and load the client's answers to the server's own requests (sampling,
// roots, elicitation).
//
// Built in one pass over the chosen run. Each answer is kept as compact
// text with a slot where the live request's id goes, together with the
// messages the answering side sent around it when asked for (serve):
//   - a notifications/progress whose progressToken is a waiting request's
//     goes out just before that request's answer (serve writes it 5 ms
//     ahead), with the live request's token in its place, and not at all
//     when the live request asked for no progress;
//   - any other message of the answering side (a notification, or a request
//     of its own) goes out right after the answer it followed in the trace;
//     those before the first answer go out before the first answer given.
// Like answers are kept once (compared whole), so memory grows with the
// distinct requests and answers, not with the trace's length. Requests
// waiting for their answer while the trace is read are bounded
// (kMaxWaitingRequests; the oldest gives way and counts as unanswered).
//
// An AnswerBook belongs to one thread at a time.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/text_arena.hpp"
#include "replay/replay_match.hpp"
#include "replay/replay_trace.hpp"

namespace kmi {

inline constexpr size_t kMaxWaitingRequests = 65536;

// Appends a text with one slot: `head`, then, when it has the slot,
// `value` and `tail`.
inline void write_slotted(std::string& out, std::string_view head, std::string_view tail,
                          bool has_slot, std::string_view value) {
  out += head;
  if (has_slot) {
    out += value;
    out += tail;
  }
}

// A compact JSON text with one slot for a value given later.
struct SlottedText {
  std::string head;
  std::string tail;
  bool has_slot = false;
  void write(std::string& out, std::string_view value) const {
    write_slotted(out, head, tail, has_slot, value);
  }
};

// One recorded answer with what goes out around it, as it is read.
struct AnswerUnit {
  SlottedText answer;                 // the slot is the id
  std::vector<SlottedText> progress;  // the slot is the progressToken
  std::string after;                  // whole lines, each ending in "\n"
  bool is_error = false;              // carries "error" or result.isError
  std::string canonical;  // the normalised answer's compact text (not kept for serve)
};

class AnswerBook {
 public:
  AnswerBook(MatchRules rules, TraceFlow askers, bool with_messages_around)
      : table_(std::move(rules)), askers_(askers), with_messages_around_(with_messages_around) {}

  // Reads the rest of the run from `reader`.
  Status read(ReplayTraceReader& reader);

  ReplayTable& table() { return table_; }
  const ReplayTable& table() const { return table_; }
  // Lines that go out before the first answer given (serve).
  const std::string& prologue() const { return prologue_; }

  // Appends the answer `index` for a live request whose id is `id_text`
  // (compact) and whose progressToken is `progress_token` (compact; empty
  // when it asked for none), each line ending in "\n".
  void write(uint32_t index, std::string_view id_text, std::string_view progress_token,
             std::string& out) const;
  // The same in two parts: the progress lines (none without a token), and
  // the answer with the lines after it.
  void write_progress(uint32_t index, std::string_view progress_token, std::string& out) const;
  void write_answer(uint32_t index, std::string_view id_text, std::string& out) const;

  uint64_t orphans() const { return orphans_; }        // answers without their request
  uint64_t unanswered() const { return unanswered_; }  // requests the trace left unanswered
  size_t distinct_answers() const { return units_.size(); }

 private:
  struct Waiting {
    RequestKey key;
    std::string progress_token;  // compact; empty when none
    std::vector<SlottedText> progress;
  };
  // A text with its slot, as kept: both parts in the arena.
  struct KeptText {
    std::string_view head;
    std::string_view tail;
    bool has_slot = false;
    void write(std::string& out, std::string_view value) const {
      write_slotted(out, head, tail, has_slot, value);
    }
  };
  // An AnswerUnit as kept. Its progress lines are progress_[progress_first]
  // and the progress_count after it.
  struct KeptUnit {
    KeptText answer;
    std::string_view after;
    uint32_t progress_first = 0;
    uint32_t progress_count = 0;
    bool is_error = false;
    std::string_view canonical;
    size_t hash = 0;  // unit_hash of what it was kept from
  };
  bool same_unit(const KeptUnit& kept, const AnswerUnit& unit) const;
  KeptText keep(const SlottedText& text);

  void close_open_unit();
  uint32_t intern(const AnswerUnit& unit);
  // The request of a record as the one-pass readers take it; false when it
  // must be read the full way.
  bool read_request_quickly(const TraceMessage& record, Waiting& waiting);
  // The answer of a record likewise, without its canonical form.
  bool read_answer_quickly(const TraceMessage& record, AnswerUnit& unit);

  QuickKeyReader quick_;
  std::vector<FormMember> members_;
  MessageOutline outline_;
  std::string id_text_;
  std::string compact_;

  ReplayTable table_;
  TraceFlow askers_;
  bool with_messages_around_;
  // The distinct answers, their texts one after another in the arena in
  // the order first recorded, which is the order a replayed session asks
  // for them in.
  TextArena arena_;
  std::vector<KeptUnit> units_;
  std::vector<KeptText> progress_;
  // The kept units by their hash: 1 + the unit's index (0: free), open
  // addressing, at most half full.
  std::vector<uint32_t> unit_slots_;
  std::string prologue_;
  // The answer read last, not yet kept: messages after it join it. It and
  // the one being read are reused from answer to answer.
  AnswerUnit open_unit_;
  bool has_open_unit_ = false;
  AnswerUnit next_unit_;
  RequestKey open_key_;
  uint64_t open_seq_ = 0;
  std::map<uint64_t, Waiting> waiting_;  // by the request's seq
  std::unordered_map<std::string, uint64_t> waiting_tokens_;
  uint64_t orphans_ = 0;
  uint64_t unanswered_ = 0;
};

// A compact text as the compact writer writes it (members in order), with
// the value of its top-level member `key` cut out as the slot; without a
// slot when it has no such member. `has_error` tells whether it has an
// "error" member. False when `compact` is no object in that form.
bool slotted_member(std::string_view compact, std::string_view key, SlottedText& out,
                    bool& has_error);

// `message` written compactly with the value at `path` (members of objects)
// cut out as the slot; without a slot when the path leads nowhere.
SlottedText slotted_compact(const JsonValue& message, std::initializer_list<const char*> path);
// The same from a message the caller no longer needs, changed in place.
SlottedText slotted_compact(JsonValue&& message, std::initializer_list<const char*> path);

// Whether an answer reports a failure: an "error" member, or a result whose
// "isError" is true.
bool answer_is_error(const JsonValue& message);

// The progressToken of a request (params._meta.progressToken) as compact
// text; empty when there is none.
std::string progress_token_of(const JsonValue& message);

}  // namespace kmi
