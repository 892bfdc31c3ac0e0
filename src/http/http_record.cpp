/*
 * Turns the heads, body pieces and ends of one connection's HTTP traffic into submissions to the
 * shared Recorder. A request head queues an exchange at the back of a deque; the answer calls work
 * on the front and its end pops it, so answers must come in request order. Bodies are gathered
 * between head and end, or cut into events when the answer is an event stream, and are then
 * searched for JSON-RPC messages. An exchange that carried none is submitted as a bare exchange
 * when its answer ends.
 */
#include "http/http_record.hpp"

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "platform/sha256.hpp"

namespace kmi {
namespace {

// The most of one body or event read for the record, as for a line of stdio.
constexpr size_t kMaxRecordedBytes = 16 * 1024 * 1024;

// Shared by the recorders of all connections, so exchange numbers are unique across worker
// threads. Relaxed order is enough because no other data is published through the counter.
std::atomic<uint64_t> next_exchange{1};

// The version must be a string, but its value is not compared. An object with "jsonrpc" and "id"
// alone is not taken for a message.
bool is_json_rpc(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  const auto version = value.find("jsonrpc");
  if (version == value.end() || !version->is_string()) return false;
  return value.contains("method") || value.contains("result") || value.contains("error");
}

// Empties `body`; a large one also gives its memory back (a connection
// held idle should not keep a large body's worth), a small one keeps it for
// the next exchange.
void release_if_large(std::string& body) {
  body.clear();
  // clear() leaves the capacity as it was, so the test still sees how large the body had been.
  if (body.capacity() > 64 * 1024) body.shrink_to_fit();
}

// Compares a prefix, so that parameters may follow the type: "application/json; charset=utf-8"
// matches "application/json".
bool content_type_is(const HttpHead& head, std::string_view type) {
  const std::string* value = find_field(head, "content-type");
  if (value == nullptr || value->size() < type.size()) return false;
  return equal_ignoring_case(std::string_view(*value).substr(0, type.size()), type);
}

}  // namespace

std::string session_hash(std::string_view session_id) {
  static constexpr char kHex[] = "0123456789abcdef";
  const Sha256Digest digest = sha256(session_id);
  std::string out;
  // Four bytes give eight digits, high half first: a byte 0x3f becomes "3f".
  for (int i = 0; i < 4; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

HttpTrafficRecorder::HttpTrafficRecorder(Recorder& recorder, uint64_t connection)
    : recorder_(recorder), connection_scope_("c" + std::to_string(connection)) {}

// Status 0 marks a request's tag, which keeps the request's own session. An answer's tag prefers
// the session named in the answer's head. The scope stays the request's in both cases: when an
// answer is the first to name a session, its messages still carry the "c" scope of the request,
// and their ids can be paired.
HttpTag HttpTrafficRecorder::tag_for(const Exchange& exchange, int status, std::string_view via) const {
  HttpTag tag;
  tag.exchange = exchange.number;
  tag.method = exchange.method;
  tag.path = exchange.path;
  tag.status = status;
  tag.via = std::string(via);
  tag.session = status != 0 && !response_session_.empty() ? response_session_ : exchange.session;
  tag.scope = exchange.scope;
  return tag;
}

bool HttpTrafficRecorder::submit_messages(Direction direction, std::string_view body, HttpTag tag,
                                          MonotonicClock::time_point arrival) {
  // One tag for every message of the body.
  auto shared_tag = std::make_shared<const HttpTag>(std::move(tag));
  // One object naming "jsonrpc" is passed as it is: the record reads it
  // itself (and records it as invalid when it is not a JSON-RPC message).
  // Only batches, and JSON that may be something else, are read here.
  const size_t first = body.find_first_not_of(" \t\r\n");
  // The quoted key is searched for as literal text. An object that spells it with escapes misses
  // this shortcut and is still recognised after the parse below.
  if (first != std::string_view::npos && body[first] == '{' && body.find("\"jsonrpc\"") != std::string_view::npos) {
    recorder_.submit_http(direction, body, shared_tag, arrival, batch_);
    return true;
  }
  // With exceptions turned off, malformed JSON gives a discarded value; the caller then treats the
  // body as carrying no message.
  const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return false;
  if (is_json_rpc(value)) {
    recorder_.submit_http(direction, body, shared_tag, arrival, batch_);
    return true;
  }
  bool any = false;
  if (value.is_array()) {
    // Elements that are not JSON-RPC are skipped without failing the batch: of [message, 5], the
    // message is submitted and the result is true. What is submitted is the element serialised
    // again, not its original bytes.
    for (const nlohmann::json& element : value) {
      if (!is_json_rpc(element)) continue;
      recorder_.submit_http(direction, element.dump(), shared_tag, arrival, batch_);
      any = true;
    }
  }
  return any;
}

void HttpTrafficRecorder::request_head(const HttpHead& head, MonotonicClock::time_point arrival) {
  Exchange exchange;
  exchange.number = next_exchange.fetch_add(1, std::memory_order_relaxed);
  exchange.method = head.method;
  exchange.path = head.target;
  // An empty header counts as none, so the exchange falls back to the connection's scope.
  if (const std::string* id = find_field(head, "mcp-session-id"); id != nullptr && !id->empty()) {
    // A connection carries one session, as a rule: its hash is kept.
    if (*id != last_session_id_) {
      last_session_id_ = *id;
      last_session_hash_ = session_hash(*id);
    }
    exchange.session = last_session_hash_;
    exchange.scope = "s" + exchange.session;
  } else {
    exchange.scope = connection_scope_;
  }
  exchange.arrival = arrival;
  exchanges_.push_back(std::move(exchange));
  request_body_.clear();
  request_overflow_ = false;
}

void HttpTrafficRecorder::request_body(std::string_view piece) {
  if (request_overflow_) return;
  // Past the cap the whole body is given up instead of cut, since a truncated JSON text could not
  // be parsed. The flag makes later pieces return early until the next head resets it.
  if (request_body_.size() + piece.size() > kMaxRecordedBytes) {
    request_overflow_ = true;
    request_body_.clear();
    return;
  }
  request_body_ += piece;
}

void HttpTrafficRecorder::request_end(MonotonicClock::time_point arrival) {
  if (exchanges_.empty()) return;
  // The request being read is the newest one, hence the back of the queue, while older ones may
  // still await their answers.
  Exchange& exchange = exchanges_.back();
  if (!request_overflow_ && !request_body_.empty()) {
    if (submit_messages(Direction::kToServer, request_body_, tag_for(exchange, 0, "json"), arrival))
      exchange.carried_message = true;
  }
  release_if_large(request_body_);
}

void HttpTrafficRecorder::response_head(const HttpHead& head, MonotonicClock::time_point arrival) {
  // Returns before any state is touched, so the final head that follows a 1xx still finds its
  // exchange unanswered.
  if (head.status < 200) return;
  status_ = head.status;
  response_arrival_ = arrival;
  response_session_.clear();
  if (const std::string* id = find_field(head, "mcp-session-id"); id != nullptr && !id->empty()) {
    if (*id != last_session_id_) {
      last_session_id_ = *id;
      last_session_hash_ = session_hash(*id);
    }
    response_session_ = last_session_hash_;
  }
  sse_ = content_type_is(head, "text/event-stream");
  json_ = !sse_ && content_type_is(head, "application/json");
  response_body_.clear();
  event_data_.clear();
  response_overflow_ = false;
  // Marks the oldest exchange still without an answer. refused() relies on this flag to tell
  // whether the newest request is still open.
  for (Exchange& exchange : exchanges_) {
    if (exchange.answered) continue;
    exchange.answered = true;
    break;
  }
}

void HttpTrafficRecorder::sse_line(std::string_view line, MonotonicClock::time_point arrival) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // A blank line ends the event. The overflow flag is reset here too, so one oversized event is
  // lost and the next one is read normally.
  if (line.empty()) {
    if (!event_data_.empty() && !response_overflow_ && !exchanges_.empty()) {
      Exchange& exchange = exchanges_.front();
      if (submit_messages(Direction::kToAgent, event_data_, tag_for(exchange, status_, "sse"), arrival))
        exchange.carried_message = true;
    }
    event_data_.clear();
    response_overflow_ = false;
    return;
  }
  if (!line.starts_with("data")) return;
  std::string_view value = line.substr(4);
  // A bare "data" passes this test with an empty value. After the colon one space at most is
  // dropped, so "data:  x" gives " x".
  if (!value.empty() && value.front() != ':') return;  // another field, such as "data2"
  if (!value.empty()) value.remove_prefix(1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (response_overflow_) return;
  // The extra 1 leaves room for the line feed that joins several data lines: "data: a" and "data:
  // b" become "a\nb".
  if (event_data_.size() + value.size() + 1 > kMaxRecordedBytes) {
    response_overflow_ = true;
    event_data_.clear();
    return;
  }
  if (!event_data_.empty()) event_data_ += '\n';
  event_data_ += value;
}

void HttpTrafficRecorder::response_body(std::string_view piece, MonotonicClock::time_point arrival) {
  if (sse_) {
    // Lines end with a line feed (an optional carriage return before it
    // is dropped); the partial last line waits for the next piece.
    while (!piece.empty()) {
      const size_t end = piece.find('\n');
      if (end == std::string_view::npos) {
        if (response_body_.size() + piece.size() <= kMaxRecordedBytes) response_body_ += piece;
        return;
      }
      // A line that lies whole within the piece is handed on without a copy. Otherwise the kept
      // start is completed first: after "da", the piece "ta: x\n\n" yields "data: x" and then the
      // blank line that submits it.
      if (response_body_.empty()) {
        sse_line(piece.substr(0, end), arrival);
      } else {
        response_body_ += piece.substr(0, end);
        sse_line(response_body_, arrival);
        response_body_.clear();
      }
      piece.remove_prefix(end + 1);
    }
    return;
  }
  if (!json_ || response_overflow_) return;
  if (response_body_.size() + piece.size() > kMaxRecordedBytes) {
    response_overflow_ = true;
    response_body_.clear();
    return;
  }
  response_body_ += piece;
}

void HttpTrafficRecorder::response_end(MonotonicClock::time_point arrival) {
  // A status of 0 means that no final head has come since the last answer ended, so a repeated
  // call does not pop the next exchange.
  if (exchanges_.empty() || status_ == 0) return;
  Exchange& exchange = exchanges_.front();
  if (json_ && !response_overflow_ && !response_body_.empty()) {
    if (submit_messages(Direction::kToAgent, response_body_, tag_for(exchange, status_, "json"), arrival))
      exchange.carried_message = true;
  }
  // The flag may have been set by the request's body or by the answer's. The latency runs to the
  // arrival of the answer's head, not to its end: a head 25 ms after the request gives 25000,
  // however long the body took.
  if (!exchange.carried_message) {
    const auto latency =
        std::chrono::duration_cast<std::chrono::microseconds>(response_arrival_ - exchange.arrival).count();
    recorder_.submit_exchange(tag_for(exchange, status_, ""), latency < 0 ? 0 : static_cast<uint64_t>(latency),
                              arrival);
  }
  exchanges_.pop_front();
  status_ = 0;
  release_if_large(response_body_);
  // An event not closed by a blank line before the stream ended is dropped here, unsubmitted.
  event_data_.clear();
}

void HttpTrafficRecorder::refused(int status, std::string_view cause, MonotonicClock::time_point arrival) {
  Exchange exchange;
  // Copies the newest exchange if its answer has not begun, and leaves it in the queue. Otherwise
  // a fresh number is drawn, with the connection's scope, no method or path, and a latency of 0.
  if (!exchanges_.empty() && !exchanges_.back().answered) {
    exchange = exchanges_.back();
  } else {
    exchange.number = next_exchange.fetch_add(1, std::memory_order_relaxed);
    exchange.scope = connection_scope_;
    exchange.arrival = arrival;
  }
  HttpTag tag = tag_for(exchange, status, "");
  // tag_for may have taken the session of an earlier answer, because the status is not 0; the
  // request's own session is put back.
  tag.session = exchange.session;
  tag.cause = std::string(cause);
  const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(arrival - exchange.arrival).count();
  recorder_.submit_exchange(std::move(tag), latency < 0 ? 0 : static_cast<uint64_t>(latency), arrival);
}

}  // namespace kmi
