#include "json/canonical_params.hpp"

#include <cstddef>

namespace kmi {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The source text of the top-level "params" value of `line` when it is
// already exactly what the compact writer would write for it, so that it can
// be copied instead of written anew; nullopt when that is not certain.
// `line` must be a JSON object the parser accepted. Certain means: no
// backslash anywhere in the line (so every quote opens or closes a string,
// and no string holds an escape the writer would spell differently), no
// white space between the value's tokens, and no number but a non-negative
// integer short enough to stay one (a sign, a fraction, an exponent or a
// big integer may be written in another form).
std::optional<std::string_view> canonical_params_text(std::string_view line) {
  if (line.find('\\') != std::string_view::npos) return std::nullopt;
  const size_t size = line.size();
  size_t at = 0;
  while (at < size && is_json_space(line[at])) ++at;
  if (at == size || line[at] != '{') return std::nullopt;  // the array form
  // Walks the root object's members: each key, then its value stepped over.
  ++at;
  for (;;) {
    while (at < size && is_json_space(line[at])) ++at;
    if (at >= size || line[at] != '"') return std::nullopt;  // "}" of an empty object
    const size_t key_end = line.find('"', at + 1);
    if (key_end == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(at + 1, key_end - at - 1);
    at = key_end + 1;
    while (at < size && is_json_space(line[at])) ++at;
    if (at >= size || line[at] != ':') return std::nullopt;
    ++at;
    while (at < size && is_json_space(line[at])) ++at;
    // The value: a string, a container up to its matching bracket, or a
    // literal or number up to the next delimiter.
    const size_t start = at;
    int depth = 0;
    bool canonical = true;
    while (at < size) {
      const char c = line[at];
      if (c == '"') {
        at = line.find('"', at + 1);
        if (at == std::string_view::npos) return std::nullopt;
        ++at;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++at;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;  // the end of the root object
        --depth;
        ++at;
      } else if (c == ',' && depth == 0) {
        break;
      } else if (is_json_space(c)) {
        if (depth == 0) break;
        canonical = false;
        ++at;
      } else if (c == '-' || c == '.' || c == 'E' ||
                 (c == 'e' && at > 0 && line[at - 1] >= '0' && line[at - 1] <= '9')) {
        canonical = false;
        ++at;
      } else if (c >= '0' && c <= '9') {
        const size_t digits = at;
        while (at < size && line[at] >= '0' && line[at] <= '9') ++at;
        if (at - digits > 18) canonical = false;
      } else {
        ++at;
      }
      if (depth == 0 && at > start && (line[at - 1] == '"' || line[at - 1] == '}' || line[at - 1] == ']')) {
        break;  // a string or container value ends here
      }
    }
    if (key == "params") {
      if (!canonical) return std::nullopt;
      return line.substr(start, at - start);
    }
    while (at < size && is_json_space(line[at])) ++at;
    if (at >= size || line[at] != ',') return std::nullopt;
    ++at;
  }
}

}  // namespace kmi
