#include "http/own_answer.hpp"

#include <nlohmann/json.hpp>

namespace kmi {
namespace {

// A JSON string literal for `text`: the proxy's own texts and the causes
// the system gives are ASCII, so quotes and backslashes are all to escape;
// a control character becomes a space.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += ' ';
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string own_answer_body(std::string_view error) { return R"({"error":)" + json_string(error) + "}"; }

std::string bad_gateway_body(std::string_view cause) {
  return R"({"error":"bad gateway","cause":)" + json_string(cause) + "}";
}

std::string own_answer_cause(std::string_view json_body) {
  const nlohmann::json body = nlohmann::json::parse(json_body, nullptr, false);
  if (!body.is_object()) return std::string(json_body);
  for (const char* member : {"cause", "error"}) {
    const auto found = body.find(member);
    if (found != body.end() && found->is_string()) return found->get<std::string>();
  }
  return std::string(json_body);
}

}  // namespace kmi
