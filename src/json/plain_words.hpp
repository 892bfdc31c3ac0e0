#pragma once

// Internal to src/json: a word-at-a-time test for the bytes a JSON string
// can hold unescaped, shared by the one-pass reader and the compact writer.
// Pure; any thread.

#include <cstdint>
#include <cstring>

namespace kmi {

// The bytes among the 8 at `p` that need a second look from the writer (not
// ASCII, below U+0020, '"' or '\\'), each marked by its high bit. Checked a
// word at a time, as most of what the writer sees is plain text. The lowest
// mark is exact; those above it may be spurious.
inline uint64_t special_bytes(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  const auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const uint64_t control = (word - kOnes * 0x20) & ~word & kHighs;  // a byte below 0x20
  return (word & kHighs) | control | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'));
}

// True when none of the 8 bytes at `p` needs a second look from the writer.
inline bool plain_word(const char* p) { return special_bytes(p) == 0; }

}  // namespace kmi
