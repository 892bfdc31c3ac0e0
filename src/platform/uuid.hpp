#pragma once

// Random version-4 UUIDs drawn from the operating system's random source.
// Callable from any thread.

#include <string>

#include "base/uuid_text.hpp"

namespace kmi {

// Sixteen random bytes from the operating system's source, drawn a block at
// a time per thread; each system's half provides it.
void draw_random_uuid_bytes(unsigned char (&raw)[16]);

// Appends a new random UUID to `out` in the form append_uuid_v4_text writes
// ("1B4E28BA-2FA1-41D2-883F-0016D3CCA427"), so that a caller that keeps its
// string allocates nothing.
inline void append_uuid_upper(std::string& out) {
  unsigned char raw[16];
  draw_random_uuid_bytes(raw);
  append_uuid_v4_text(raw, out);
}

// A new random UUID of the same form.
inline std::string new_uuid_upper() {
  std::string text;
  append_uuid_upper(text);
  return text;
}

}  // namespace kmi
