/*
 * Collects llhttp's callbacks into a list of events, and writes heads and chunks back as text.
 * HttpReader::feed hands its bytes to llhttp, which calls the static functions of State; these
 * gather a head piece by piece and push head, body and end events into the vector that the current
 * feed or finish was given. A callback that returns -1 stops the parser, and feed turns that into
 * its own error value. The writing functions at the end keep no state and take the fields as they
 * stand, so the caller settles the framing fields first.
 */
#include "http/http_codec.hpp"

#include <llhttp.h>

namespace kmi {

namespace {

// Field names are ASCII tokens; the C library's tolower would also consult
// the locale, on every byte of every head.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The pointer refers into `head.fields`, so it holds only until that vector changes or is
// destroyed.
const std::string* find_field(const HttpHead& head, std::string_view name) {
  for (const HttpField& field : head.fields)
    if (equal_ignoring_case(field.name, name)) return &field.value;
  return nullptr;
}

// llhttp keeps the address of `settings`, and `parser.data` points back to this object, so a State
// must stay at one address for its whole life. That is why the reader holds it by pointer.
struct HttpReader::State {
  llhttp_t parser;
  llhttp_settings_t settings;
  HttpReader* owner = nullptr;
  Kind kind;
  size_t max_head_bytes;
  // The message being read, its head until the head is complete.
  HttpHead head;
  size_t head_bytes = 0;
  bool in_message = false;
  // Tells whether the next piece of a name continues the current field or begins a new one.
  bool last_was_value = false;
  bool head_too_large = false;
  // The caller's vector, set anew by each feed and finish; callbacks run only inside those two
  // calls.
  std::vector<HttpEvent>* events = nullptr;

  static State& of(llhttp_t* parser) { return *static_cast<State*>(parser->data); }

  // Counts the bytes of the head; false once they pass the limit.
  bool count(size_t length) {
    // A head of exactly max_head_bytes still passes; one byte more fails.
    head_bytes += length;
    if (head_bytes <= max_head_bytes) return true;
    head_too_large = true;
    return false;
  }

  // One connection carries many messages in turn. Clearing the head and its count here makes the
  // limit apply to each message by itself.
  static int on_message_begin(llhttp_t* parser) {
    State& s = of(parser);
    s.head = HttpHead();
    s.head_bytes = 0;
    s.in_message = true;
    s.last_was_value = false;
    return 0;
  }
  static int on_method(llhttp_t* parser, const char* at, size_t length) {
    State& s = of(parser);
    s.head.method.append(at, length);
    return s.count(length) ? 0 : -1;
  }
  static int on_url(llhttp_t* parser, const char* at, size_t length) {
    State& s = of(parser);
    s.head.target.append(at, length);
    return s.count(length) ? 0 : -1;
  }
  static int on_status(llhttp_t* parser, const char* at, size_t length) {
    State& s = of(parser);
    s.head.reason.append(at, length);
    return s.count(length) ? 0 : -1;
  }
  static int on_header_field(llhttp_t* parser, const char* at, size_t length) {
    State& s = of(parser);
    // llhttp may deliver a name in pieces when it is split between two feeds: "Con" and then
    // "tent-Length" both go to one field, because no value came between them. The first piece
    // after a value opens a new field. Trailers of a chunked body also arrive here, after the head
    // has been moved out; they count towards the same limit, but no event carries them.
    if (s.last_was_value || s.head.fields.empty()) {
      s.head.fields.emplace_back();
      s.last_was_value = false;
    }
    s.head.fields.back().name.append(at, length);
    // Each field line also costs its ": " and its line end.
    return s.count(length + 4) ? 0 : -1;
  }
  static int on_header_value(llhttp_t* parser, const char* at, size_t length) {
    State& s = of(parser);
    if (s.head.fields.empty()) return -1;
    s.last_was_value = true;
    s.head.fields.back().value.append(at, length);
    return s.count(length) ? 0 : -1;
  }
  static int on_headers_complete(llhttp_t* parser) {
    State& s = of(parser);
    HttpHead& head = s.head;
    head.version_major = parser->http_major;
    head.version_minor = parser->http_minor;
    head.chunked = (parser->flags & F_CHUNKED) != 0;
    head.keep_alive = llhttp_should_keep_alive(parser) != 0;
    // What llhttp is told about the body: 0 reads it as the fields frame it, 1 skips it, so that
    // the next byte begins a new message, and -1 stops with an error.
    int answer = 0;
    // A request whose Transfer-Encoding does not end in chunked has no
    // framing that could be passed on unchanged (the field is hop-by-hop):
    // refused rather than read one way here and another way upstream.
    if (s.kind == Kind::kRequest && (parser->flags & F_TRANSFER_ENCODING) != 0 && !head.chunked) return -1;
    if (s.kind == Kind::kResponse) {
      head.status = parser->status_code;
      if (head.status == 101) return -1;  // no protocol switch is ever asked for
      // With no callback set, the fields and the status alone decide. For an absent body `chunked`
      // is cleared below, so the forwarder neither announces chunks nor writes a last chunk after,
      // for example, the answer to a HEAD request.
      if (s.owner->body_is_absent && s.owner->body_is_absent(head.status)) answer = 1;
      head.until_close = answer == 0 && llhttp_message_needs_eof(parser) != 0;
      // llhttp decides this from the fields alone; a body that is absent
      // needs no close.
      if (answer == 1) head.chunked = false;
    }
    HttpEvent event;
    event.kind = HttpEventKind::kHead;
    event.head = std::move(head);
    s.events->push_back(std::move(event));
    return answer;
  }
  static int on_body(llhttp_t* parser, const char* at, size_t length) {
    State& s = of(parser);
    HttpEvent event;
    event.kind = HttpEventKind::kBody;
    event.body = std::string_view(at, length);
    s.events->push_back(std::move(event));
    return 0;
  }
  static int on_message_complete(llhttp_t* parser) {
    State& s = of(parser);
    s.in_message = false;
    HttpEvent event;
    event.kind = HttpEventKind::kEnd;
    s.events->push_back(std::move(event));
    return 0;
  }
};

HttpReader::HttpReader(Kind kind, size_t max_head_bytes) : state_(std::make_unique<State>()) {
  State& s = *state_;
  // The callbacks reach `body_is_absent` through the owner, because the caller sets it after
  // construction.
  s.owner = this;
  s.kind = kind;
  s.max_head_bytes = max_head_bytes;
  llhttp_settings_init(&s.settings);
  s.settings.on_message_begin = State::on_message_begin;
  s.settings.on_method = State::on_method;
  s.settings.on_url = State::on_url;
  s.settings.on_status = State::on_status;
  s.settings.on_header_field = State::on_header_field;
  s.settings.on_header_value = State::on_header_value;
  s.settings.on_headers_complete = State::on_headers_complete;
  s.settings.on_body = State::on_body;
  s.settings.on_message_complete = State::on_message_complete;
  llhttp_init(&s.parser, kind == Kind::kRequest ? HTTP_REQUEST : HTTP_RESPONSE, &s.settings);
  // Set after llhttp_init, which clears the whole parser, `data` included.
  s.parser.data = &s;
}

// Defined here, where State is complete, as the unique_ptr needs to delete it.
HttpReader::~HttpReader() = default;

HttpReadError HttpReader::feed(std::string_view bytes, std::vector<HttpEvent>& events) {
  State& s = *state_;
  s.events = &events;
  const char* data = bytes.data();
  size_t length = bytes.size();
  for (;;) {
    const llhttp_errno_t error = llhttp_execute(&s.parser, data, length);
    if (error == HPE_OK) return HttpReadError::kNone;
    if (error == HPE_PAUSED_UPGRADE) {
      // An Upgrade or CONNECT request. Upgrade is a hop-by-hop field that is
      // never passed on, so what follows is read as HTTP again.
      const char* stop = llhttp_get_error_pos(&s.parser);
      llhttp_resume_after_upgrade(&s.parser);
      if (stop == nullptr) return HttpReadError::kNone;
      // Goes on with the unread rest: if 100 bytes were fed and the parser paused after 60, 40
      // remain, starting at `stop`.
      length -= static_cast<size_t>(stop - data);
      data = stop;
      if (length == 0) return HttpReadError::kNone;
      continue;
    }
    // A callback's -1 and a syntax error both end up here; the flag tells the exceeded limit from
    // the rest.
    return s.head_too_large ? HttpReadError::kHeadTooLarge : HttpReadError::kMalformed;
  }
}

// When a body runs until the close, llhttp calls on_message_complete from here, so `events` gains
// its kEnd. Between messages the call succeeds and adds nothing.
HttpReadError HttpReader::finish(std::vector<HttpEvent>& events) {
  State& s = *state_;
  s.events = &events;
  const llhttp_errno_t error = llhttp_finish(&s.parser);
  if (error == HPE_OK) return HttpReadError::kNone;
  return HttpReadError::kMalformed;
}

bool HttpReader::between_messages() const { return !state_->in_message; }

std::string HttpReader::error_reason() const {
  // Checked first, since llhttp knows only that a callback failed, not why.
  if (state_->head_too_large) return "header fields too large";
  const char* reason = llhttp_get_error_reason(&state_->parser);
  return reason != nullptr && *reason != '\0' ? reason : llhttp_errno_name(llhttp_get_errno(&state_->parser));
}

namespace {

// The blank line is written even when there are no fields, as it ends the head. `chunked` and
// `until_close` are not consulted.
void append_fields(std::string& out, const HttpHead& head) {
  for (const HttpField& field : head.fields) {
    out += field.name;
    out += ": ";
    out += field.value;
    out += "\r\n";
  }
  out += "\r\n";
}

}  // namespace

// The version written is 1.1 whatever `version_major` and `version_minor` say, since it describes
// this program's side of the connection.
std::string request_head_text(const HttpHead& head) {
  std::string out;
  out.reserve(256);
  out += head.method;
  out += ' ';
  out += head.target;
  out += " HTTP/1.1\r\n";
  append_fields(out, head);
  return out;
}

std::string response_head_text(const HttpHead& head) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(head.status);
  out += ' ';
  out += head.reason;
  out += "\r\n";
  append_fields(out, head);
  return out;
}

void append_chunk(std::string& out, std::string_view data) {
  // A chunk of size zero would end the body, so an empty piece must write nothing; kLastChunk does
  // the ending.
  if (data.empty()) return;
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[16];
  int n = 0;
  // Takes the hexadecimal digits from the lowest up, then writes them in reverse: 300 bytes store
  // c, 2, 1 and give "12c". Sixteen digits are enough for a 64-bit size.
  for (size_t size = data.size(); size != 0; size >>= 4) digits[n++] = kHex[size & 0xf];
  while (n > 0) out += digits[--n];
  out += "\r\n";
  out += data;
  out += "\r\n";
}

}  // namespace kmi
