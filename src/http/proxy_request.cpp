#include "http/proxy_request.hpp"

#include "json/protocol.hpp"
#include "base/utf8.hpp"

namespace kmi {
namespace {

constexpr std::string_view kResponseHeader =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Connection: close\r\n"
    "\r\n";
constexpr std::string_view kBodyBeforeLine =
    R"({"status":"intercepted","proxy":"kelmarion_mitm","line":")";
constexpr std::string_view kBodyAfterLine = R"("})";
static_assert(kResponseHeader.size() == 102);
static_assert(kBodyBeforeLine.size() + kBodyAfterLine.size() == 59);

}  // namespace

bool request_line_complete(std::string_view received) {
  return received.size() >= kMaxRequestBytes || received.find('\n') != std::string_view::npos;
}

std::string interception_response(std::string_view received) {
  const std::string text = to_utf8_lossy(received);
  std::string_view line = text;
  const size_t line_feed = line.find('\n');
  if (line_feed != std::string_view::npos) {
    line = line.substr(0, line_feed);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  std::string response;
  response.reserve(kResponseHeader.size() + kBodyBeforeLine.size() + line.size() + kBodyAfterLine.size());
  response += kResponseHeader;
  response += kBodyBeforeLine;
  append_json_escaped(response, line);
  response += kBodyAfterLine;
  return response;
}

}  // namespace kmi
