#pragma once

// The quoted list form in which the inspector's launch line shows the child's
// arguments: "[", each argument in double quotes, separated by ", ", "]".
// Inside the quotes a double quote and a backslash get a backslash before
// them; line feed, carriage return, tab and NUL are written \n, \r, \t, \0;
// every other control character (U+0001 to U+001F, U+007F to U+009F) and
// every character that hides or reorders text (bidi controls, zero-width
// and tag characters: display_text.hpp) is written \u{..} in lower-case
// hexadecimal without leading zeros, so ESC reads \u{1b}. All other text,
// non-ASCII included, stays as it is; an ill-formed UTF-8 byte reads U+FFFD.
//
// Pure: callable from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace kmi {

// `text` with only its control characters escaped as above, for a word
// shown without quotes (a command): quotes and backslashes stay as they are.
// With `keep_line_feeds`, line feeds stay too, for a text of several lines
// of our own that quotes words from outside (a usage error).
std::string debug_controls_escaped(std::string_view text, bool keep_line_feeds = false);

// One text in double quotes, escaped as above. `text` is UTF-8.
std::string debug_quoted(std::string_view text);

// The whole list; "[]" when `items` is empty.
std::string debug_list(const std::vector<std::string>& items);

}  // namespace kmi
