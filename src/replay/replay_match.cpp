#include "replay/replay_match.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "detect/redact.hpp"

namespace kmi {
namespace {

constexpr std::string_view kMetaMember = "_meta";

void drop_meta(JsonValue& value) {
  if (value.is_object()) {
    value.erase(std::string(kMetaMember));
    for (auto& member : value.items()) drop_meta(member.value());
  } else if (value.is_array()) {
    for (JsonValue& element : value) drop_meta(element);
  }
}

// Removes what `pointer` names, if it names anything. An array element
// leaves a gap that the next one closes, as JSON Pointer removal does.
void drop_pointer(JsonValue& value, const std::string& pointer) {
  if (pointer.empty()) return;  // the whole message: nothing sensible to leave
  const JsonValue::json_pointer where(pointer);
  if (!value.contains(where)) return;
  JsonValue& parent = value[where.parent_pointer()];
  const std::string last = where.back();
  if (parent.is_object()) {
    parent.erase(last);
  } else if (parent.is_array()) {
    // contains() has checked that `last` is an index within the array.
    parent.erase(static_cast<size_t>(std::stoull(last)));
  }
}

void diff_into(const JsonValue& recorded, const JsonValue& live, std::string& pointer,
               size_t limit, std::vector<ValueDifference>& out) {
  if (out.size() >= limit) return;
  if (recorded.is_object() && live.is_object()) {
    // Both sides' members in name order, as the values keep them.
    auto a = recorded.begin();
    auto b = live.begin();
    while ((a != recorded.end() || b != live.end()) && out.size() < limit) {
      const size_t mark = pointer.size();
      if (b == live.end() || (a != recorded.end() && a.key() < b.key())) {
        append_pointer_token(pointer, a.key());
        out.push_back({pointer, write_compact(*a), std::nullopt});
        ++a;
      } else if (a == recorded.end() || b.key() < a.key()) {
        append_pointer_token(pointer, b.key());
        out.push_back({pointer, std::nullopt, write_compact(*b)});
        ++b;
      } else {
        append_pointer_token(pointer, a.key());
        diff_into(*a, *b, pointer, limit, out);
        ++a;
        ++b;
      }
      pointer.resize(mark);
    }
    return;
  }
  if (recorded.is_array() && live.is_array()) {
    const size_t common = std::min(recorded.size(), live.size());
    const size_t longest = std::max(recorded.size(), live.size());
    for (size_t i = 0; i < longest && out.size() < limit; ++i) {
      const size_t mark = pointer.size();
      pointer += '/';
      pointer += std::to_string(i);
      if (i < common) {
        diff_into(recorded[i], live[i], pointer, limit, out);
      } else if (i < recorded.size()) {
        out.push_back({pointer, write_compact(recorded[i]), std::nullopt});
      } else {
        out.push_back({pointer, std::nullopt, write_compact(live[i])});
      }
      pointer.resize(mark);
    }
    return;
  }
  // Numbers compare by value whatever their type (1 and 1.0 alike);
  // everything else by kind and value.
  if (recorded == live) return;
  out.push_back({pointer, write_compact(recorded), write_compact(live)});
}

// Begins a key as every reader of requests makes it: the method and the
// tool, each followed by a NUL; the params' canonical text comes after.
void start_key(std::string& key, std::string_view method, std::string_view tool) {
  key.assign(method);
  key += '\0';
  key += tool;
  key += '\0';
}

// A key's method: its text up to the first NUL.
std::string_view method_of(std::string_view key) { return key.substr(0, key.find('\0')); }

// A key's label: the method, and the tool after a space when there is one.
std::string label_of(std::string_view key) {
  const size_t method_end = key.find('\0');
  std::string label(key.substr(0, method_end));
  if (method_end == std::string_view::npos) return label;
  const size_t tool_end = key.find('\0', method_end + 1);
  if (tool_end != std::string_view::npos && tool_end > method_end + 1) {
    label += ' ';
    label += key.substr(method_end + 1, tool_end - method_end - 1);
  }
  return label;
}

}  // namespace

bool QuickKeyReader::read_plain(std::string_view line, const MatchRules& rules, std::string& key,
                                std::string& id_text) {
  if (!rules.ignore.empty()) return false;
  if (read_written(line, /*check=*/false, key, id_text)) return true;
  if (!compact_.read(line) || compact_.member_after_params()) return false;
  start_key(key, compact_.method(), compact_.tool());
  if (!compact_.write_params(nullptr, key)) return false;
  id_text.assign(compact_.id());
  return true;
}

bool QuickKeyReader::read(std::string_view line, const MatchRules& rules, std::string& key,
                          std::string& id_text, const std::vector<FormMember>* form) {
  last_plain_ = false;
  if (!rules.ignore.empty()) return false;
  if (read_written(line, /*check=*/true, key, id_text, form)) {
    last_plain_ = true;
    return true;
  }
  if (compact_.read(line) && !compact_.member_after_params()) {
    // The key holds the method and params as redaction leaves them: when
    // neither holds an escape or any word that every credential and secret
    // name holds, redaction changes nothing in them, and params is written
    // without the redacting rewriter.
    static const RedactingRewriter rewriter;
    const bool plain = !may_need_redaction(compact_.params());
    // Clients send a handful of methods: the last one found plain is kept.
    bool method_plain = compact_.method() == plain_method_;
    if (!method_plain && !may_need_redaction(compact_.method())) {
      plain_method_.assign(compact_.method());
      method_plain = true;
    }
    if (method_plain) {
      start_key(key, compact_.method(), compact_.tool());
      if (compact_.write_params(plain ? nullptr : &rewriter, key)) {
        id_text.assign(compact_.id());
        last_plain_ = plain;
        return true;
      }
    }
  }
  return read_outlined(line, key, id_text);
}

bool QuickKeyReader::read_written(std::string_view line, bool check, std::string& key,
                                  std::string& id_text, const std::vector<FormMember>* form) {
  if (form == nullptr) {
    // The writer keeps members sorted, so a request in its form (which has
    // an "id") cannot begin with a key that sorts after "id": a client's
    // {"jsonrpc":... is declined here without being scanned.
    if (!line.starts_with("{\"id\":")) {
      if (line.size() < 2 || line[0] != '{' || line[1] != '"') return false;
      const size_t first_key_end = line.find('"', 2);
      if (first_key_end == std::string_view::npos) return false;
      const std::string_view first_key = line.substr(2, first_key_end - 2);
      if (first_key > "id" || first_key.find('\\') != std::string_view::npos) return false;
    }
    if (!read_writer_form(line, members_)) return false;
    form = &members_;
  }
  const std::vector<FormMember>& members = *form;
  const FormMember* jsonrpc = nullptr;
  const FormMember* id = nullptr;
  const FormMember* method = nullptr;
  const FormMember* params = nullptr;
  for (const FormMember& member : members) {
    if (member.parent != 0 || member.value == "null") continue;  // a null member is an absent one
    if (member.key == "jsonrpc") {
      jsonrpc = &member;
    } else if (member.key == "id") {
      id = &member;
    } else if (member.key == "method") {
      method = &member;
    } else if (member.key == "params") {
      params = &member;
    } else if (member.key == "result" || member.key == "error" || member.key > "params") {
      return false;
    }
  }
  if (jsonrpc == nullptr || jsonrpc->value.front() != '"' || id == nullptr || method == nullptr ||
      method->value.front() != '"' || id->value.front() == '{' || id->value.front() == '[') {
    return false;
  }
  // The key holds the method and params as redaction leaves them: without
  // an escape or any word that every credential and secret name holds,
  // they are as redaction leaves them. Without an escape, too, a "_meta"
  // in params stands there as written, and the method's name is what
  // stands between its quotes.
  const std::string_view params_text = params != nullptr ? params->value : std::string_view();
  if (check && (may_need_redaction(method->value) || may_need_redaction(params_text))) return false;
  if (params_text.find("\"_meta\"") != std::string_view::npos) return false;
  const std::string_view method_name = method->value.substr(1, method->value.size() - 2);
  std::string_view tool;
  if (params != nullptr && method_name == "tools/call" && params_text.front() == '{') {
    const uint32_t parent = static_cast<uint32_t>(params - members.data()) + 1;
    if (const FormMember* name = form_member(members, parent, "name");
        name != nullptr && name->value.front() == '"') {
      tool = name->value.substr(1, name->value.size() - 2);
    }
  }
  start_key(key, method_name, tool);
  key += params_text;
  id_text.assign(id->value);
  return true;
}

bool QuickKeyReader::read_outlined(std::string_view line, std::string& key, std::string& id_text) {
  static const RedactingRewriter rewriter;
  text_.clear();
  if (!read_message_outline(line, &rewriter, outline_, text_)) return false;
  if (!outline_.method || outline_.id.empty() || outline_.has_result || outline_.has_error) return false;
  if (outline_.id.find_first_of("{[") != std::string::npos) return false;
  if (text_.find("\"_meta\"") != std::string::npos) return false;
  // The full way keys the method as redaction leaves it.
  if (may_need_redaction(*outline_.method)) return false;
  // Keys are in order, so params (after id, jsonrpc and method) is the last
  // member unless one sorting after it was sent: then the long way.
  const std::string_view text = text_;
  constexpr std::string_view kParams = ",\"params\":";
  const size_t found = text.find(kParams);
  start_key(key, *outline_.method, outline_.tool);
  if (found != std::string_view::npos) {
    const size_t start = found + kParams.size();
    const size_t end = compact_value_end(text, start);
    if (end != text.size() - 1) return false;
    key.append(text.substr(start, end - start));
  } else if (text.find("\"params\"") != std::string_view::npos) {
    return false;
  }
  id_text = outline_.id;
  return true;
}

bool is_json_pointer(std::string_view text) {
  if (text.empty()) return true;
  if (text[0] != '/') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '~') continue;
    if (i + 1 >= text.size() || (text[i + 1] != '0' && text[i + 1] != '1')) return false;
  }
  return true;
}

void append_pointer_token(std::string& pointer, std::string_view token) {
  pointer += '/';
  for (char c : token) {
    if (c == '~') {
      pointer += "~0";
    } else if (c == '/') {
      pointer += "~1";
    } else {
      pointer += c;
    }
  }
}

void normalise_in_place(JsonValue& value, const MatchRules& rules) {
  if (value.is_object()) value.erase("id");
  redact_value(value);
  drop_meta(value);
  for (const std::string& pointer : rules.ignore) drop_pointer(value, pointer);
}

JsonValue normalise_message(const JsonValue& message, const MatchRules& rules) {
  JsonValue value = message;
  normalise_in_place(value, rules);
  return value;
}

RequestKey request_key(const JsonValue& message, const MatchRules& rules) {
  return request_key(JsonValue(message), rules);
}

RequestKey request_key(JsonValue&& message, const MatchRules& rules) {
  RequestKey key;
  // The tool's name as sent: ignoring or redacting it must not merge tools.
  std::string tool;
  if (message.is_object()) {
    const auto method = message.find("method");
    const auto params = message.find("params");
    if (method != message.end() && *method == "tools/call" && params != message.end() &&
        params->is_object()) {
      const auto name = params->find("name");
      if (name != params->end() && name->is_string()) tool = name->get<std::string>();
    }
  }
  JsonValue& normal = message;
  normalise_in_place(normal, rules);
  if (normal.is_object()) {
    if (auto it = normal.find("method"); it != normal.end() && it->is_string()) {
      key.method = it->get<std::string>();
    }
    if (auto it = normal.find("params"); it != normal.end()) key.params = std::move(*it);
  }
  key.label = key.method;
  if (!tool.empty()) key.label += " " + tool;
  key.key.reserve(key.method.size() + tool.size() + 64);
  start_key(key.key, key.method, tool);
  if (!key.params.is_null()) append_compact(key.key, key.params);
  return key;
}

std::vector<ValueDifference> diff_values(const JsonValue& recorded, const JsonValue& live,
                                         size_t limit, const std::string& prefix) {
  std::vector<ValueDifference> out;
  std::string pointer = prefix;
  diff_into(recorded, live, pointer, limit, out);
  return out;
}

uint64_t ReplayTable::key_hash(std::string_view key) {
  // Each word is mixed in by a multiply and a shift (as in murmur's
  // finaliser), the length first, the last bytes padded with zeros.
  uint64_t hash = 0x9e3779b97f4a7c15ULL ^ key.size();
  size_t at = 0;
  for (; at + 8 <= key.size(); at += 8) {
    uint64_t word;
    std::memcpy(&word, key.data() + at, sizeof word);
    hash = (hash ^ word) * 0xff51afd7ed558ccdULL;
    hash ^= hash >> 29;
  }
  uint64_t last = 0;
  std::memcpy(&last, key.data() + at, key.size() - at);
  hash = (hash ^ last) * 0xc4ceb9fe1a85ec53ULL;
  hash ^= hash >> 32;
  return hash;
}

int64_t ReplayTable::find(const std::string& key, uint64_t hash) const {
  if (slots_.empty()) return -1;
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.entry == 0) return -1;
    if (slot.hash == hash && entries_[slot.entry - 1].key == key) return slot.entry - 1;
  }
}

void ReplayTable::place(uint64_t hash, uint32_t index) {
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i].entry != 0) i = (i + 1) & mask;
  slots_[i] = {hash, index + 1};
}

void ReplayTable::add(const std::string& key, uint64_t seq, uint32_t answer, bool plain) {
  const uint64_t hash = key_hash(key);
  int64_t found = find(key, hash);
  if (found < 0) {
    if ((entries_.size() + 1) * 2 > slots_.size()) {
      // Grown fourfold, the slots laid anew.
      std::vector<Slot> old = std::move(slots_);
      slots_.assign(std::max<size_t>(64, old.size() * 4), Slot());
      for (const Slot& slot : old)
        if (slot.entry != 0) place(slot.hash, slot.entry - 1);
    }
    found = static_cast<int64_t>(entries_.size());
    Entry& entry = entries_.emplace_back();
    entry.key = keys_.keep(key);
    entry.first_seq = seq;
    entry.first = {answer, 1};
    entry.plain = plain || !may_need_redaction(key);
    place(hash, static_cast<uint32_t>(found));
  } else if (Entry& entry = entries_[static_cast<size_t>(found)];
             entry.run(entry.runs() - 1).answer == answer) {
    ++entry.run(entry.runs() - 1).count;
  } else {
    entry.more.push_back({answer, 1});
  }
  if (rules_.strict_order) {
    const uint32_t index = static_cast<uint32_t>(found);
    if (!order_.empty() && order_.back().entry == index) {
      ++order_.back().count;
    } else {
      order_.push_back({index, 1});
    }
  }
  ++unused_;
  ++recorded_;
}

std::optional<uint32_t> ReplayTable::take(const std::string& key) {
  const int64_t found = find(key, key_hash(key));
  if (found < 0) return std::nullopt;
  return take_at(static_cast<size_t>(found));
}

std::optional<uint32_t> ReplayTable::take_plain(const std::string& key) {
  const int64_t found = find(key, key_hash(key));
  if (found < 0 || !entries_[static_cast<size_t>(found)].plain) return std::nullopt;
  return take_at(static_cast<size_t>(found));
}

std::optional<uint32_t> ReplayTable::take_at(size_t index) {
  Entry& entry = entries_[index];
  if (entry.head >= entry.runs()) return std::nullopt;
  if (rules_.strict_order) {
    if (order_head_ >= order_.size() || order_[order_head_].entry != static_cast<uint32_t>(index))
      return std::nullopt;
    if (--order_[order_head_].count == 0) ++order_head_;
  }
  Run& run = entry.run(entry.head);
  const uint32_t answer = run.answer;
  if (--run.count == 0) ++entry.head;
  --unused_;
  return answer;
}

std::optional<NearMiss> ReplayTable::nearest(const RequestKey& key) const {
  const Entry* best = nullptr;
  std::string_view best_key;
  std::vector<ValueDifference> best_diff;
  auto consider = [&](std::string_view text, const Entry& entry) {
    if (method_of(text) != key.method) return;
    // The params are the key's text after the method and the tool.
    const size_t cut = text.find('\0', text.find('\0') + 1);
    const std::optional<JsonValue> params =
        cut + 1 < text.size() ? read_value(text.substr(cut + 1)) : std::nullopt;
    // Only the first difference is shown; the count decides, and is capped
    // so that a huge request costs little.
    std::vector<ValueDifference> diff =
        diff_values(params.value_or(JsonValue()), key.params, 1000, "/params");
    if (best == nullptr || diff.size() < best_diff.size() ||
        (diff.size() == best_diff.size() && entry.first_seq < best->first_seq)) {
      best = &entry;
      best_key = text;
      best_diff = std::move(diff);
    }
  };
  if (rules_.strict_order && order_head_ < order_.size()) {
    const Entry& next = entries_[order_[order_head_].entry];
    if (method_of(next.key) == key.method) consider(next.key, next);
  }
  if (best == nullptr) {
    for (const Entry& entry : entries_) consider(entry.key, entry);
  }
  if (best == nullptr) return std::nullopt;
  NearMiss miss;
  miss.label = label_of(best_key);
  miss.seq = best->first_seq;
  miss.differences = best_diff.size();
  if (!best_diff.empty()) miss.first_pointer = best_diff.front().pointer;
  return miss;
}

std::string describe_miss(const RequestKey& key, const std::optional<NearMiss>& nearest,
                          bool strict_order) {
  std::string text = "no recorded answer for " + key.label;
  if (!nearest) return text + "; the trace has no " + key.method + " request";
  const std::string recorded = "#" + std::to_string(nearest->seq) + " " + nearest->label;
  if (nearest->differences == 0) {
    return text + (strict_order ? "; it was recorded (" + recorded + ") but is not next in the recorded order"
                                : "; every recorded answer to it (" + recorded + ") was used");
  }
  return text + "; nearest recorded request: " + recorded + ", first difference at " +
         nearest->first_pointer + " (" + std::to_string(nearest->differences) +
         (nearest->differences == 1 ? " difference)" : " differences)");
}

}  // namespace kmi
