#pragma once

// UTF-8 checks for text that arrives from outside: command-line words, relayed
// lines and bytes read from sockets. Pure functions, callable from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace kmi {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text in which every maximal ill-formed subsequence is
// replaced by one U+FFFD, the substitution the Unicode standard recommends.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace kmi
