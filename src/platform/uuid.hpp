#pragma once

// Random version-4 UUIDs drawn from the operating system's random source.
// Callable from any thread.

#include <string>

namespace kmi {

// A new random version-4 UUID in its 36-character hyphenated form with
// upper-case hexadecimal letters, for example
// "1B4E28BA-2FA1-41D2-883F-0016D3CCA427".
std::string new_uuid_upper();

// Appends a new UUID of the same form to `out`, so that a caller that keeps
// its string allocates nothing.
void append_uuid_upper(std::string& out);

// Sixteen random bytes from the operating system's source, drawn a block at
// a time per thread; each system's half provides it, and uuid.cpp makes the
// UUID of them.
void draw_random_uuid_bytes(unsigned char (&raw)[16]);

}  // namespace kmi
