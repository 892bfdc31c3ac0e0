/*
 * Leaves all escaping to the display_text escaper, adding only quotes, brackets and separators
 * around its output.
 */
#include "base/debug_list.hpp"

#include "base/display_text.hpp"

namespace kmi {

std::string debug_controls_escaped(std::string_view text, bool keep_line_feeds) {
  return display_escaped(text, {.quotes = false, .keep_line_feeds = keep_line_feeds});
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  // Exact when nothing needs escaping; escapes make it grow.
  out.reserve(text.size() + 2);
  out += '"';
  append_display_escaped(out, text, {.quotes = true});
  out += '"';
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    // Quotes inside an item are escaped, so its own ", " cannot read as a separator.
    out += debug_quoted(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace kmi
