// The proxy's request reader and answer over any bytes received: the answer
// is the fixed header block and a body that is one JSON object whose "line"
// decodes to the request line (the bytes up to the first line feed within
// the first kMaxRequestBytes, without one carriage return before it), each
// ill-formed UTF-8 sequence replaced by one U+FFFD per maximal subpart, as
// Unicode recommends.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plain_json.hpp"
#include "http/proxy_request.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Plain UTF-8 decoding with substitution of maximal subparts.
std::string replace_ill_formed(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const kmi::fuzz::Utf8Step step = kmi::fuzz::utf8_step(text, i);
    if (step.whole()) {
      out.append(text.substr(i, step.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += step.whole() ? step.length : std::max<size_t>(step.good, 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  const std::string_view first = received.substr(0, kmi::kMaxRequestBytes);
  const bool complete = kmi::request_line_complete(first);
  check(complete == (first.find('\n') != std::string_view::npos || first.size() == kmi::kMaxRequestBytes));

  const std::string answer = kmi::interception_response(first);
  const std::string header =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: application/json\r\n"
      "Access-Control-Allow-Origin: *\r\n"
      "Connection: close\r\n"
      "\r\n";
  check(answer.compare(0, header.size(), header) == 0);
  const kmi::fuzz::PlainRead body = kmi::fuzz::plain_read(std::string_view(answer).substr(header.size()));
  check(body.value && body.value->is_object());
  const auto line = body.value->find("line");
  check(line != body.value->end() && line->is_string());

  std::string_view request_line = first.substr(0, first.find('\n'));
  if (first.find('\n') != std::string_view::npos && !request_line.empty() && request_line.back() == '\r') {
    request_line.remove_suffix(1);
  }
  check(line->get<std::string>() == replace_ill_formed(request_line));
  return 0;
}
