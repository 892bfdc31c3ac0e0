#include "trace/pending_table.hpp"

#include <utility>

namespace kmi {

uint64_t PendingTable::remember(Direction travelled, std::string_view id, PendingRequest request,
                                std::string_view scope) {
  const Key key = key_of(travelled, id, scope);
  ages_.push_back({request.seq, key});
  if (key.text.empty()) {
    numbers_.insert_or_assign(key.number, std::move(request));
  } else {
    texts_.insert_or_assign(key.text, std::move(request));
  }
  uint64_t evicted = 0;
  while (size() > limit_) {
    if (erase_if_live(ages_.front())) ++evicted;
    ages_.pop_front();
  }
  // Answered requests leave their entries behind; drop them now and then
  // so that the deque stays within a constant factor of the table.
  if (ages_.size() > 2 * size() + 1024) {
    std::erase_if(ages_, [this](const Age& age) { return find(age.key) != age.seq; });
  }
  return evicted;
}

std::optional<PendingRequest> PendingTable::take(Direction answer, std::string_view id, std::string_view scope) {
  const Key key = key_of(answer == Direction::kToServer ? Direction::kToAgent : Direction::kToServer, id, scope);
  std::optional<PendingRequest> found;
  if (key.text.empty()) {
    const auto entry = numbers_.find(key.number);
    if (entry == numbers_.end()) return found;
    found = std::move(entry->second);
    numbers_.erase(entry);
  } else {
    const auto entry = texts_.find(key.text);
    if (entry == texts_.end()) return found;
    found = std::move(entry->second);
    texts_.erase(entry);
  }
  return found;
}

// Ids within a scope (an HTTP session or connection) are keyed by text:
// the scope, a separator no scope holds, then the id.
PendingTable::Key PendingTable::key_of(Direction travelled, std::string_view id, std::string_view scope) {
  const uint64_t bit = travelled == Direction::kToServer ? 0 : 1;
  Key key;
  bool small_number = scope.empty() && !id.empty() && id.size() <= 18 && (id[0] != '0' || id.size() == 1);
  uint64_t number = 0;
  for (size_t i = 0; small_number && i < id.size(); ++i) {
    const char c = id[i];
    if (c < '0' || c > '9') small_number = false;
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  if (small_number) {
    key.number = number * 2 + bit;
  } else {
    key.text.reserve(scope.size() + id.size() + 2);
    key.text += bit == 0 ? 's' : 'a';
    if (!scope.empty()) {
      key.text += scope;
      key.text += '\x1f';
    }
    key.text += id;
  }
  return key;
}

// The seq of the pending request under `key`, or 0 when there is none.
uint64_t PendingTable::find(const Key& key) const {
  if (key.text.empty()) {
    const auto entry = numbers_.find(key.number);
    return entry == numbers_.end() ? 0 : entry->second.seq;
  }
  const auto entry = texts_.find(key.text);
  return entry == texts_.end() ? 0 : entry->second.seq;
}

bool PendingTable::erase_if_live(const Age& age) {
  // Found once and erased where it was found: in a burst whose requests go
  // unanswered this runs at every request.
  if (age.key.text.empty()) {
    const auto entry = numbers_.find(age.key.number);
    if (entry == numbers_.end() || entry->second.seq != age.seq) return false;
    numbers_.erase(entry);
  } else {
    const auto entry = texts_.find(age.key.text);
    if (entry == texts_.end() || entry->second.seq != age.seq) return false;
    texts_.erase(entry);
  }
  return true;
}

}  // namespace kmi
