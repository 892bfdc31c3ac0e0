#pragma once

// Text from outside (the traffic, a trace, the command line) as the program
// shows it on a terminal. One escaper for every text the program shows, so
// that nothing shown can move the cursor, clear the screen, reorder or hide
// what follows: C0 and C1 controls, DEL, the bidi controls (U+061C, U+200E,
// U+200F, U+202A-U+202E, U+2066-U+2069), the zero-width characters (U+200B-
// U+200D, U+2060-U+2064, U+FEFF), the tag characters (U+E0000-U+E007F) and
// the other invisible format characters (U+00AD, U+034F, U+115F, U+1160,
// U+180E, U+2028, U+2029, U+3164, U+FFA0, U+FFF9-U+FFFB) are written as
// escapes. A ZWJ inside an emoji sequence and a ZWJ or ZWNJ between letters
// of a script that needs them are part of the writing and stay.
//
// The escapes are those of the launch line: \n, \r, \t and \0, and \u{..}
// with the code point in lower-case hexadecimal without leading zeros for
// every other one (ESC is \u{1b}). An ill-formed UTF-8 byte is shown as
// U+FFFD. The record and the relay never pass through here: they keep text
// as it came.
//
// Pure functions; callable from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace kmi {

struct DisplayEscapes {
  // Also put a backslash before `"` and `\` (a text shown in quotes).
  bool quotes = false;
  // Keep line feeds as they are (a text of several lines of our own that
  // quotes words from outside).
  bool keep_line_feeds = false;
};

// Appends `text` to `out`, escaped as above.
void append_display_escaped(std::string& out, std::string_view text, DisplayEscapes escapes = {});

// `text` escaped as above.
std::string display_escaped(std::string_view text, DisplayEscapes escapes = {});

// The columns a terminal gives `text` (UTF-8 holding no controls, as
// display_escaped leaves it): two for wide and full-width characters (CJK,
// Hangul, emoji), none for combining marks, variation selectors and the
// parts of an emoji sequence after the first, one for the rest.
size_t display_width(std::string_view text);

// Whether a ZWJ or ZWNJ (`joiner`) between `before` and `after` is part of
// the writing rather than hidden: a ZWJ inside an emoji sequence (a family,
// a profession with a skin tone), either one between two letters of a
// script whose spelling needs it (Arabic and Persian, Syriac, N'Ko, the
// Indic scripts, Sinhala, Myanmar, Khmer, Mongolian). The detection rules
// judge joiners by the same rule.
bool is_writing_joiner(char32_t joiner, char32_t before, char32_t after);

// Whether `code_point` is a pictograph that emoji sequences are made of.
bool is_emoji(char32_t code_point);

// The longest start of `text` at most `columns` wide, never cutting a
// character or an emoji sequence.
std::string_view display_prefix(std::string_view text, size_t columns);

}  // namespace kmi
