#pragma once

// The text of a random version-4 UUID made of sixteen random bytes (the
// bytes come from the system: platform/uuid.hpp). Pure; callable from any
// thread.

#include <string>

namespace kmi {

// Sets the version and variant bits in `raw` and appends the UUID it makes in its
// 36-character hyphenated form with upper-case hexadecimal letters, for
// example "1B4E28BA-2FA1-41D2-883F-0016D3CCA427".
void append_uuid_v4_text(unsigned char (&raw)[16], std::string& out);

}  // namespace kmi
