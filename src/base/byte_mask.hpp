#pragma once

// Many bytes looked at in one step, for scans that pass over every byte of a
// line: masks whose bit i stands for byte i of the 16 at a pointer (the
// one-pass reader's strings), each with a plain loop for processors without
// SSE2, which x86-64 always has; and marks in an eight-byte word read from
// the text, on any processor.
//
// The caller must make 16 bytes at `p` readable. Pure; any thread.

#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define KMI_BYTE_MASK_SSE2 1
#else
#define KMI_BYTE_MASK_SSE2 0
#endif

namespace kmi {

inline constexpr int kByteMaskWidth = 16;

// The bytes outside printable ASCII (below 0x20 or above 0x7F), or equal to
// `a` or to `b`: what ends a run of plain text in a JSON string.
inline uint32_t bytes_unplain_mask(const char* p, char a, char b) {
#if KMI_BYTE_MASK_SSE2
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Compared as signed bytes, those above 0x7F are negative: below 0x20 too.
  const __m128i equal =
      _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(a)), _mm_cmpeq_epi8(bytes, _mm_set1_epi8(b)));
  const __m128i unplain = _mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)), equal);
  return static_cast<uint32_t>(_mm_movemask_epi8(unplain));
#else
  uint32_t mask = 0;
  for (int i = 0; i < kByteMaskWidth; ++i) {
    const auto byte = static_cast<unsigned char>(p[i]);
    if (byte < 0x20 || byte > 0x7F || p[i] == a || p[i] == b) mask |= 1u << i;
  }
  return mask;
#endif
}

// The bytes of the eight-byte `word` equal to `c`, each marked by its high
// bit; exact, so that no mark is spurious (unlike the usual test for a zero
// byte, whose marks above the first may be).
inline uint64_t word_bytes_equal(uint64_t word, char c) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kLows = 0x7F7F7F7F7F7F7F7FULL;
  const uint64_t x = word ^ (kOnes * static_cast<unsigned char>(c));  // zero where equal
  return ~(((x & kLows) + kLows) | x | kLows);
}

}  // namespace kmi
