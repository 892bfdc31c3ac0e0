#pragma once

// Writing text from a trace into an HTML page so that it can only ever be
// text: the trace comes from the traffic, and the traffic may be hostile.
//
// Two places take such text: the page's markup, where it stands as element
// content or as a double-quoted attribute value, and the page's data block
// (<script type="application/json">), where it stands inside JSON string
// literals that the page's own script reads and shows with textContent.
// Neither can be closed, turned into markup or made to run: "<", ">", "&"
// and the quotes never appear raw. Ill-formed UTF-8 becomes U+FFFD.
//
// Pure functions; callable from any thread.

#include <string>
#include <string_view>

namespace kmi {

// Appends `text` as HTML text. Besides escaping the markup characters, shows
// the characters that could disguise what is displayed as visible escapes:
// the controls as "\n", "\t" or "\xHH" (the C1 controls as "\u0085"), and
// the bidirectional formatting characters (U+061C, U+200E, U+200F, U+202A
// to U+202E, U+2066 to U+2069) as "\u202e".
void append_html_text(std::string& out, std::string_view text);

// append_html_text into a new string.
std::string html_text(std::string_view text);

// Appends `text` as a JSON string literal, quotes included, that may stand
// inside a <script> element: "<", ">" and "&" are written as \u003c, \u003e
// and \u0026 (so "</script" and "<!--" cannot occur); U+2028, U+2029, the
// controls and the bidirectional formatting characters escaped, so that the
// page's source reads as it is. JSON.parse gives `text` back, with ill-formed
// UTF-8 replaced by U+FFFD.
void append_script_json_string(std::string& out, std::string_view text);

// The longest start of `text` no longer than `max_bytes` that does not end
// inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes);

}  // namespace kmi
