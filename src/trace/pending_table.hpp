#pragma once

// The record's pairing table: the requests that wait for their answers, so
// that a response can name the request it answers (its method, tool, seq
// and latency).
//
// Pairing is by (direction, id): a response travelling one way answers the
// pending request with its id that travelled the other way, so the server's
// own requests (sampling, roots) pair with the agent's answers. The forwarding
// proxy pairs within a scope (an HTTP session or connection) as well. The
// table is bounded: past its limit the oldest request is evicted and
// counted, and its answer then shows as unmatched.
//
// Not thread-safe: only the thread that formats the record (the writer, and
// at the end the one that calls Recorder::finish, never both at once) uses
// it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.hpp"
#include "trace/record.hpp"

namespace kmi {

// A request waiting for its answer.
struct PendingRequest {
  uint64_t seq;
  MonotonicClock::time_point arrival;
  std::string method;
  std::string tool;  // empty unless a tools/call
};

// Requests waiting for their answers, by the direction they travelled and
// their id's text, the oldest evicted past a limit. An id that is a small
// non-negative integer, as most clients count them, is kept by its number:
// ids counting up then fall into neighbouring buckets, which keeps a table
// of tens of thousands of requests cheap to use at every line.
class PendingTable {
 public:
  explicit PendingTable(size_t limit) : limit_(limit) {}

  // Remembers `request`, sent in direction `travelled` with `id` (its
  // compact text) within `scope`, in place of one with the same key (the
  // answer that comes is taken to be the newer one's). Returns how many
  // older requests it evicted.
  uint64_t remember(Direction travelled, std::string_view id, PendingRequest request,
                    std::string_view scope = {});

  // Takes out the request that a response travelling `answer` with `id`
  // answers within `scope`, if one is pending.
  std::optional<PendingRequest> take(Direction answer, std::string_view id, std::string_view scope = {});

 private:
  // A number (id * 2 + direction) when `text` is empty.
  struct Key {
    uint64_t number = 0;
    std::string text;
  };
  struct Age {
    uint64_t seq;
    Key key;
  };

  static Key key_of(Direction travelled, std::string_view id, std::string_view scope);
  size_t size() const { return numbers_.size() + texts_.size(); }
  uint64_t find(const Key& key) const;
  bool erase_if_live(const Age& age);

  size_t limit_;
  std::unordered_map<uint64_t, PendingRequest> numbers_;
  std::unordered_map<std::string, PendingRequest> texts_;
  std::deque<Age> ages_;  // oldest first
};

}  // namespace kmi
