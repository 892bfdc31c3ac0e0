#pragma once

// What the forwarding proxy hands the record for one client connection: the
// JSON-RPC messages it sees pass, with their HTTP side (record.hpp, HttpTag).
//
// A request's body (a JSON-RPC message, or a batch array of them) is read
// once the request has ended; an answer's body as JSON once it has ended, or
// as an event stream event by event as the events arrive, each event's data
// one message. An exchange whose request and answer carry no JSON-RPC
// message (OAuth metadata, a 202, a 405, an answer the proxy made itself)
// is one "exchange" record. Only bodies are read: header values, among them
// Authorization, Cookie, Set-Cookie and whatever --header adds, never reach
// the record. The session is the first 8 hex digits of the SHA-256 of
// Mcp-Session-Id, never the id itself; ids are paired within the session,
// or within the connection when there is none. At most 16 MiB of a body or
// an event is read for the record; what passes is never capped.
//
// Not thread-safe: one per connection, used from the connection's thread.
// The Recorder it submits to may be shared.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "http/http_codec.hpp"
#include "base/clock.hpp"
#include "trace/record.hpp"

namespace kmi {

class HttpTrafficRecorder {
 public:
  HttpTrafficRecorder(Recorder& recorder, uint64_t connection);

  // The client's request, as the proxy reads it.
  void request_head(const HttpHead& head, MonotonicClock::time_point arrival);
  void request_body(std::string_view piece);
  void request_end(MonotonicClock::time_point arrival);

  // The upstream's answer to the oldest request without one. Informational
  // (1xx) heads are not answers and are left out.
  void response_head(const HttpHead& head, MonotonicClock::time_point arrival);
  void response_body(std::string_view piece, MonotonicClock::time_point arrival);
  void response_end(MonotonicClock::time_point arrival);

  // The proxy answered `status` by itself because of `cause`: to the request
  // whose head it read last (or to bytes that never formed a head).
  void refused(int status, std::string_view cause, MonotonicClock::time_point arrival);

 private:
  struct Exchange {
    uint64_t number = 0;
    std::string method;
    std::string path;
    std::string session;  // the request's, hashed
    std::string scope;
    MonotonicClock::time_point arrival;
    bool carried_message = false;
    bool answered = false;  // the head of its answer has come
  };

  HttpTag tag_for(const Exchange& exchange, int status, std::string_view via) const;
  // Submits the JSON-RPC messages in `body` (one, or a batch); true when
  // there was at least one.
  bool submit_messages(Direction direction, std::string_view body, HttpTag tag,
                       MonotonicClock::time_point arrival);
  void sse_line(std::string_view line, MonotonicClock::time_point arrival);

  Recorder& recorder_;
  std::string connection_scope_;
  std::deque<Exchange> exchanges_;  // read, not yet wholly answered; oldest first
  // The request being read.
  std::string request_body_;
  bool request_overflow_ = false;
  // The answer being read.
  int status_ = 0;
  std::string response_session_;
  bool sse_ = false;
  bool json_ = false;
  std::string response_body_;  // JSON: the body; SSE: the partial line
  std::string event_data_;
  bool response_overflow_ = false;
  MonotonicClock::time_point response_arrival_;
  // The last Mcp-Session-Id seen and its hash.
  std::string last_session_id_;
  std::string last_session_hash_;
  // Handed to the record with each message and back, empty, with room.
  LineBatch batch_;
};

// The first 8 hex digits of the SHA-256 of `session_id`.
std::string session_hash(std::string_view session_id);

}  // namespace kmi
