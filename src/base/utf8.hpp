#pragma once

// UTF-8 and the digits of escapes: the one place text is decoded and
// encoded. Well-formed UTF-8 here is what the Unicode standard calls so: no
// overlong forms, no surrogates (U+D800-U+DFFF), nothing above U+10FFFF, no
// sequence cut short. Pure functions, callable from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace kmi {

// What decode_utf8 gives for a byte that starts no well-formed sequence.
inline constexpr char32_t kNotUtf8 = 0xFFFFFFFF;

// The code point of the well-formed sequence at `text[i]` (i < size) and its
// length in bytes, set in `*length`; kNotUtf8 with length 1 when the bytes
// there are ill-formed, so that a caller stepping by `*length` meets every
// following byte again.
char32_t decode_utf8(std::string_view text, size_t i, size_t* length);

// Appends the UTF-8 form of `code_point` (at most U+10FFFF; a surrogate is
// written as U+FFFD, which is what JSON readers do with a lone one).
void append_utf8(std::string& out, char32_t code_point);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text in which every maximal ill-formed subsequence is
// replaced by one U+FFFD, the substitution the Unicode standard recommends.
std::string to_utf8_lossy(std::string_view bytes);

// The value of a hexadecimal digit (either case), or -1 for any other
// character.
int hex_value(char c);

}  // namespace kmi
