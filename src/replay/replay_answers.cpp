#include "replay/replay_answers.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

namespace kmi {
namespace {

// Stands for the slot while the message is written: no message holds it,
// and the writer escapes it the one way searched for below.
constexpr std::string_view kSlotMark = "\x01kmi-replay-slot\x01";
constexpr std::string_view kSlotMarkWritten = "\"\\u0001kmi-replay-slot\\u0001\"";

size_t unit_hash(const AnswerUnit& unit) {
  // The parts' hashes combined (boost's hash_combine), rather than one hash
  // of the parts joined: no copy of the answer is made to key it.
  size_t hash = 0;
  const auto add = [&hash](std::string_view part) {
    hash ^= std::hash<std::string_view>()(part) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  };
  add(unit.answer.head);
  add(unit.answer.tail);
  add(unit.after);
  for (const SlottedText& p : unit.progress) {
    add(p.head);
    add(p.tail);
  }
  return hash;
}

bool same_text(std::string_view head, std::string_view tail, bool has_slot, const SlottedText& b) {
  return has_slot == b.has_slot && head == b.head && tail == b.tail;
}

}  // namespace

bool slotted_member(std::string_view compact, std::string_view key, SlottedText& out,
                    bool& has_error) {
  out = SlottedText();
  has_error = false;
  if (compact.size() < 2 || compact.front() != '{' || compact.back() != '}') return false;
  size_t at = 1;
  while (at < compact.size() && compact[at] == '"') {
    const size_t key_end = compact_value_end(compact, at);
    if (key_end == std::string_view::npos || key_end >= compact.size() || compact[key_end] != ':')
      return false;
    const std::string_view name = compact.substr(at + 1, key_end - at - 2);  // escaped as written
    const size_t value = key_end + 1;
    const size_t value_end = compact_value_end(compact, value);
    if (value_end == std::string_view::npos || value_end >= compact.size()) return false;
    if (name == "error") has_error = true;
    if (name == key) {
      out.head.assign(compact.substr(0, value));
      out.tail.assign(compact.substr(value_end));
      out.has_slot = true;
    }
    at = value_end;
    if (compact[at] != ',') break;
    ++at;
  }
  if (at != compact.size() - 1) return false;
  if (!out.has_slot) out.head.assign(compact);
  return true;
}

SlottedText slotted_compact(const JsonValue& message, std::initializer_list<const char*> path) {
  return slotted_compact(JsonValue(message), path);
}

SlottedText slotted_compact(JsonValue&& message, std::initializer_list<const char*> path) {
  SlottedText text;
  JsonValue& copy = message;
  JsonValue* at = &copy;
  for (const char* step : path) {
    if (!at->is_object() || !at->contains(step)) {
      at = nullptr;
      break;
    }
    at = &(*at)[step];
  }
  if (at == nullptr) {
    text.head = write_compact(copy);
    return text;
  }
  *at = std::string(kSlotMark);
  const std::string written = write_compact(copy);
  const size_t mark = written.find(kSlotMarkWritten);
  if (mark == std::string::npos) {
    text.head = written;  // cannot happen: the writer writes the mark so
    return text;
  }
  text.head = written.substr(0, mark);
  text.tail = written.substr(mark + kSlotMarkWritten.size());
  text.has_slot = true;
  return text;
}

bool answer_is_error(const JsonValue& message) {
  if (!message.is_object()) return false;
  if (message.contains("error")) return true;
  const auto result = message.find("result");
  if (result == message.end() || !result->is_object()) return false;
  const auto flag = result->find("isError");
  return flag != result->end() && flag->is_boolean() && flag->get<bool>();
}

std::string progress_token_of(const JsonValue& message) {
  if (!message.is_object()) return {};
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return {};
  const auto meta = params->find("_meta");
  if (meta == params->end() || !meta->is_object()) return {};
  const auto token = meta->find("progressToken");
  if (token == meta->end() || token->is_null()) return {};
  return write_compact(*token);
}

bool AnswerBook::same_unit(const KeptUnit& kept, const AnswerUnit& unit) const {
  if (!same_text(kept.answer.head, kept.answer.tail, kept.answer.has_slot, unit.answer) ||
      kept.after != unit.after || kept.progress_count != unit.progress.size()) {
    return false;
  }
  for (size_t i = 0; i < unit.progress.size(); ++i) {
    const KeptText& progress = progress_[kept.progress_first + i];
    if (!same_text(progress.head, progress.tail, progress.has_slot, unit.progress[i])) return false;
  }
  return true;
}

AnswerBook::KeptText AnswerBook::keep(const SlottedText& text) {
  return KeptText{arena_.keep(text.head), arena_.keep(text.tail), text.has_slot};
}

uint32_t AnswerBook::intern(const AnswerUnit& unit) {
  const size_t hash = unit_hash(unit);
  size_t mask = unit_slots_.size() - 1;
  size_t at = hash & mask;
  for (; !unit_slots_.empty() && unit_slots_[at] != 0; at = (at + 1) & mask) {
    const KeptUnit& kept = units_[unit_slots_[at] - 1];
    if (kept.hash == hash && same_unit(kept, unit)) return unit_slots_[at] - 1;
  }
  if ((units_.size() + 1) * 2 > unit_slots_.size()) {
    // Grown fourfold, the units placed anew.
    unit_slots_.assign(std::max<size_t>(64, unit_slots_.size() * 4), 0);
    mask = unit_slots_.size() - 1;
    for (uint32_t i = 0; i < units_.size(); ++i) {
      size_t free = units_[i].hash & mask;
      while (unit_slots_[free] != 0) free = (free + 1) & mask;
      unit_slots_[free] = i + 1;
    }
    at = hash & mask;
    while (unit_slots_[at] != 0) at = (at + 1) & mask;
  }
  KeptUnit kept;
  kept.hash = hash;
  kept.answer = keep(unit.answer);
  kept.after = arena_.keep(unit.after);
  kept.progress_first = static_cast<uint32_t>(progress_.size());
  kept.progress_count = static_cast<uint32_t>(unit.progress.size());
  for (const SlottedText& progress : unit.progress) progress_.push_back(keep(progress));
  kept.is_error = unit.is_error;
  kept.canonical = arena_.keep(unit.canonical);
  units_.push_back(kept);
  const uint32_t index = static_cast<uint32_t>(units_.size() - 1);
  unit_slots_[at] = index + 1;
  return index;
}

void AnswerBook::close_open_unit() {
  if (!has_open_unit_) return;
  has_open_unit_ = false;
  table_.add(open_key_, open_seq_, intern(open_unit_));
}

bool AnswerBook::read_request_quickly(const TraceMessage& record, Waiting& waiting) {
  // The live requests' own reader: a recorded request it takes gets the
  // key a live one like it gets. It takes none with a "_meta", so none with
  // a progressToken.
  // Only the key's text is kept: the table reads the rest back from it.
  if (!quick_.read(record.text, table_.rules(), waiting.key.key, id_text_, record.form)) return false;
  waiting.key.plain = quick_.last_plain();
  return true;
}

bool AnswerBook::read_answer_quickly(const TraceMessage& record, AnswerUnit& unit) {
  // verify and load compare answers in their normalised form, which only
  // the full reading gives.
  if (!with_messages_around_) return false;
  // An answer the record wrote is already in the writer's form: the slot
  // is cut from its text as it stands.
  const std::string_view text = record.text;
  const std::vector<FormMember>* form = record.form;
  if (form == nullptr && read_writer_form(text, members_)) form = &members_;
  if (form != nullptr) {
    const std::vector<FormMember>& members = *form;
    unit.answer.head.clear();
    unit.answer.tail.clear();
    unit.answer.has_slot = false;
    unit.is_error = false;
    for (const FormMember& member : members) {
      if (member.parent != 0) continue;
      if (member.key == "error") unit.is_error = true;
      if (member.key == "result" && member.value.front() == '{') {
        const uint32_t parent = static_cast<uint32_t>(&member - members.data()) + 1;
        const FormMember* flag = form_member(members, parent, "isError");
        if (flag != nullptr && flag->value == "true") unit.is_error = true;
      }
      if (member.key == "id") {
        const size_t at = static_cast<size_t>(member.value.data() - text.data());
        unit.answer.head.assign(text.substr(0, at));
        unit.answer.tail.assign(text.substr(at + member.value.size()));
        unit.answer.has_slot = true;
      }
    }
    if (!unit.answer.has_slot) unit.answer.head.assign(text);
    return true;
  }
  compact_.clear();
  if (!read_message_outline(text, nullptr, outline_, compact_)) return false;
  bool has_error = false;
  if (!slotted_member(compact_, "id", unit.answer, has_error)) return false;
  unit.is_error = has_error || outline_.is_error_result;
  return true;
}

Status AnswerBook::read(ReplayTraceReader& reader) {
  const TraceFlow answerers =
      askers_ == TraceFlow::kToServer ? TraceFlow::kToAgent : TraceFlow::kToServer;
  TraceMessage record;
  for (;;) {
    bool got = false;
    if (Status status = reader.next(record, got, /*with_value=*/false); !status.ok()) return status;
    if (!got) break;
    if (record.flow == askers_ && record.kind == "request") {
      if (waiting_.size() >= kMaxWaitingRequests) {
        const auto oldest = waiting_.begin();
        if (!oldest->second.progress_token.empty()) waiting_tokens_.erase(oldest->second.progress_token);
        waiting_.erase(oldest);
        ++unanswered_;
      }
      Waiting waiting;
      if (!read_request_quickly(record, waiting)) {
        std::optional<JsonValue> message = read_value(record.text);
        if (!message) {
          reader.count_malformed();
          continue;
        }
        waiting.progress_token = progress_token_of(*message);
        waiting.key = request_key(std::move(*message), table_.rules());
      }
      if (!waiting.progress_token.empty()) waiting_tokens_[waiting.progress_token] = record.seq;
      waiting_[record.seq] = std::move(waiting);
      continue;
    }
    if (record.flow != answerers) continue;
    if (record.kind == "response") {
      const auto it = record.req_seq ? waiting_.find(*record.req_seq) : waiting_.end();
      if (it == waiting_.end()) {
        ++orphans_;
        continue;
      }
      // Read into the storage of the unit before the one still open.
      AnswerUnit& unit = next_unit_;
      unit.progress.clear();
      unit.after.clear();
      unit.canonical.clear();
      if (!read_answer_quickly(record, unit)) {
        std::optional<JsonValue> message = read_value(record.text);
        if (!message) {
          reader.count_malformed();
          continue;
        }
        unit.is_error = answer_is_error(*message);
        if (!with_messages_around_)
          unit.canonical = write_compact(normalise_message(*message, table_.rules()));
        unit.answer = slotted_compact(std::move(*message), {"id"});
      }
      close_open_unit();
      unit.progress = std::move(it->second.progress);
      std::swap(open_unit_, next_unit_);
      has_open_unit_ = true;
      open_key_ = std::move(it->second.key);
      open_seq_ = it->first;
      if (!it->second.progress_token.empty()) waiting_tokens_.erase(it->second.progress_token);
      waiting_.erase(it);
      continue;
    }
    if (!with_messages_around_) continue;
    // The answering side's own message: progress of a waiting request goes
    // before its answer; anything else after the answer it followed.
    std::string& lines = has_open_unit_ ? open_unit_.after : prologue_;
    compact_.clear();
    if (read_message_outline(record.text, nullptr, outline_, compact_) &&
        (record.kind != "notification" || outline_.method != "notifications/progress")) {
      lines += compact_;
      lines += '\n';
      continue;
    }
    std::optional<JsonValue> message = read_value(record.text);
    if (!message) {
      reader.count_malformed();
      continue;
    }
    if (record.kind == "notification" && message->value("method", "") == "notifications/progress") {
      if (const auto params = message->find("params");
          params != message->end() && params->is_object() && params->contains("progressToken")) {
        const auto seq = waiting_tokens_.find(write_compact((*params)["progressToken"]));
        if (seq != waiting_tokens_.end()) {
          waiting_[seq->second].progress.push_back(slotted_compact(*message, {"params", "progressToken"}));
          continue;
        }
      }
    }
    append_compact(lines, *message);
    lines += '\n';
  }
  close_open_unit();
  unanswered_ += waiting_.size();
  waiting_.clear();
  waiting_tokens_.clear();
  return Status::success();
}

void AnswerBook::write(uint32_t index, std::string_view id_text, std::string_view progress_token,
                       std::string& out) const {
  write_progress(index, progress_token, out);
  write_answer(index, id_text, out);
}

void AnswerBook::write_progress(uint32_t index, std::string_view progress_token,
                                std::string& out) const {
  if (progress_token.empty()) return;
  const KeptUnit& unit = units_[index];
  for (uint32_t i = 0; i < unit.progress_count; ++i) {
    progress_[unit.progress_first + i].write(out, progress_token);
    out += '\n';
  }
}

void AnswerBook::write_answer(uint32_t index, std::string_view id_text, std::string& out) const {
  const KeptUnit& unit = units_[index];
  unit.answer.write(out, id_text);
  out += '\n';
  out += unit.after;
}

}  // namespace kmi
