#pragma once

// HTTP/1.1 messages read incrementally with llhttp, the one HTTP parser of
// this program, and written back as text. An HttpReader is fed the bytes of
// one direction of a connection as they arrive and turns them into events:
// a message's head (request line or status line and its header fields), a
// piece of its body (framing removed: chunk sizes are gone, the bytes are the
// payload), and its end. Bodies are never collected: each piece refers to the
// bytes just fed, so the caller can pass it on before reading more.
//
// Not thread-safe; one reader belongs to one direction of one connection.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kmi {

struct HttpField {
  std::string name;   // as it came, case kept
  std::string value;  // as it came, without surrounding blanks
};

struct HttpHead {
  // Requests: the method and the request target, unchanged.
  std::string method;
  std::string target;
  // Responses: the status code and the reason phrase.
  int status = 0;
  std::string reason;
  int version_major = 1;
  int version_minor = 1;
  std::vector<HttpField> fields;
  // How the body is framed: chunked, by Content-Length, until the sender
  // closes (responses only), or absent.
  bool chunked = false;
  bool until_close = false;
  // False when the sender asked to close the connection after this message
  // (Connection: close, or HTTP/1.0 without keep-alive).
  bool keep_alive = true;
};

// The value of the first field named `name` (compared without case), or
// null when there is none.
const std::string* find_field(const HttpHead& head, std::string_view name);

// True when `a` and `b` are equal compared without ASCII case.
bool equal_ignoring_case(std::string_view a, std::string_view b);

enum class HttpEventKind { kHead, kBody, kEnd };

struct HttpEvent {
  HttpEventKind kind = HttpEventKind::kHead;
  HttpHead head;          // kHead only
  std::string_view body;  // kBody only: points into the bytes last fed
};

enum class HttpReadError {
  kNone,
  kMalformed,     // not HTTP/1.x as the parser accepts it (400)
  kHeadTooLarge,  // the head exceeded the reader's limit (431)
};

class HttpReader {
 public:
  enum class Kind { kRequest, kResponse };

  // `max_head_bytes` bounds the request line or status line plus the header
  // fields of one message.
  HttpReader(Kind kind, size_t max_head_bytes);
  ~HttpReader();
  HttpReader(const HttpReader&) = delete;
  HttpReader& operator=(const HttpReader&) = delete;

  // Responses only: called at each response head, with its status, to ask
  // whether the response has no body whatever its fields say (the answer to
  // a HEAD request). Informational (1xx), 204 and 304 answers never have one.
  std::function<bool(int status)> body_is_absent;

  // Parses `bytes`, appending the events they complete to `events`. Events
  // before an error are kept; after an error the reader reads nothing more.
  HttpReadError feed(std::string_view bytes, std::vector<HttpEvent>& events);

  // The sender has closed: ends a body that runs until the close. An error
  // when a message was cut short.
  HttpReadError finish(std::vector<HttpEvent>& events);

  // True between messages: no byte of a next message has arrived yet.
  bool between_messages() const;

  // Why the last error happened, for a log line.
  std::string error_reason() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The head as HTTP/1.1 text: request line or status line, the fields in
// order, and the blank line.
std::string request_head_text(const HttpHead& head);
std::string response_head_text(const HttpHead& head);

// Appends `data` as one chunk of a chunked body (nothing when it is empty).
void append_chunk(std::string& out, std::string_view data);

// The end of a chunked body, without trailers.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace kmi
