/*
 * Escapes text so that control characters show as visible sequences, either bare, in double quotes
 * or as a bracketed list. The public functions share append_escaped, which works byte by byte, and
 * debug_list builds on debug_quoted, so the items a and b come out as ["a", "b"].
 */
#include "debug_list.hpp"

#include <fmt/format.h>

namespace kmi {

namespace {

void append_code_point_escape(std::string& out, unsigned code_point) {
  out += fmt::format("\\u{{{:x}}}", code_point);
}

// Appends `text` escaped as the header describes; quotes and backslashes
// only when `quoted`, line feeds unless `keep_line_feeds`.
void append_escaped(std::string& out, std::string_view text, bool quoted,
                    bool keep_line_feeds = false) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        // Leaves the switch, not the loop, so an unquoted character is copied as it is by the last
        // branch below.
        if (!quoted) break;
        out += "\\\"";
        continue;
      case '\\':
        if (!quoted) break;
        out += "\\\\";
        continue;
      case '\n':
        out += keep_line_feeds ? "\n" : "\\n";
        continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      append_code_point_escape(out, c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the C1 controls, are two bytes in UTF-8: C2 80-9F.
      append_code_point_escape(out, static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      // Bytes of other multi-byte characters pass through one at a time, which leaves their
      // sequence intact.
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string debug_controls_escaped(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, /*quoted=*/false, keep_line_feeds);
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_escaped(out, text, /*quoted=*/true);
  out += '"';
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace kmi
