// The proxy's request reader and answer over any bytes received: the answer
// is the fixed header block and a body that is one JSON object whose "line"
// decodes to the request line (the bytes up to the first line feed within
// the first kMaxRequestBytes, without one carriage return before it), each
// ill-formed UTF-8 sequence replaced by one U+FFFD per maximal subpart, as
// Unicode recommends.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plain_json.hpp"
#include "proxy_request.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Plain UTF-8 decoding with substitution of maximal subparts.
std::string replace_ill_formed(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (b < 0x80) length = 1;
    else if (b >= 0xC2 && b <= 0xDF) length = 2;
    else if (b == 0xE0) length = 3, low = 0xA0;
    else if (b == 0xED) length = 3, high = 0x9F;
    else if (b >= 0xE1 && b <= 0xEF) length = 3;
    else if (b == 0xF0) length = 4, low = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) length = 4;
    else if (b == 0xF4) length = 4, high = 0x8F;
    size_t good = length == 0 ? 0 : 1;
    while (good > 0 && good < length && i + good < text.size()) {
      const auto c = static_cast<unsigned char>(text[i + good]);
      if (c < (good == 1 ? low : 0x80) || c > (good == 1 ? high : 0xBF)) break;
      ++good;
    }
    if (length > 0 && good == length) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      i += good == 0 ? 1 : good;
    }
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
