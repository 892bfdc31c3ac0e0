#pragma once

// Conversions between our UTF-8 text and the UTF-16 text of the Windows "W"
// calls. Windows only. Callable from any thread.

#include <string>
#include <string_view>

namespace kmi {

// `wide` as UTF-8. Unpaired surrogates become U+FFFD, so the result is always
// valid UTF-8.
std::string utf8_from_wide(std::wstring_view wide);

// `text` as UTF-16. Returns false, leaving `wide` empty, when `text` is not
// valid UTF-8: text that cannot be passed on exactly is not passed on.
bool wide_from_utf8(std::string_view text, std::wstring& wide);

}  // namespace kmi
