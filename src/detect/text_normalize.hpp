#pragma once

// Text as the detection rules match it: letters case-folded, white space
// collapsed, and the characters a person cannot see removed and counted, so
// that a phrase split by a zero-width space or written in capitals still
// matches. Also the short, printable excerpts that findings carry.
//
// Pure functions over caller-owned buffers; callable from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detect/secret_scan.hpp"

namespace kmi {

// The kinds of hidden character, in the order their findings are reported.
enum class HiddenKind {
  kControl,         // C0 controls but tab and LF (and CR directly before LF)
  kEscapeSequence,  // ESC and the rest of its sequence (CSI, OSC, two-byte)
  kZeroWidth,       // U+200B-U+200F, U+2060, and U+FEFF after the start;
                    // not ZWJ inside an emoji sequence, nor ZWJ or ZWNJ
                    // between letters of a script that needs them (Arabic,
                    // Persian, the Indic scripts, ...)
  kBidiControl,     // U+202A-U+202E, U+2066-U+2069
  kTagCharacter,    // U+E0000-U+E007F
};
inline constexpr size_t kHiddenKindCount = 5;

struct HiddenCount {
  size_t count = 0;
  size_t first = 0;  // byte offset in the original of the first one
};

// The result of normalize_text. Keep one and pass it again: its buffers are
// reused, so a steady stream of texts allocates nothing new.
struct NormalizedText {
  // Lower-case (ASCII, Latin-1 Supplement, Latin Extended-A, and the Kelvin
  // and Angstrom signs; U+0130 becomes a plain "i", U+00DF "ss", U+017F "s"),
  // each run of white space (ASCII and Unicode spaces) one " ", curly single
  // quotes "'", hidden characters gone. Everything else is copied as it is.
  std::string text;
  // source[i] is the byte offset in the original of the character that
  // text[i] came from; source[text.size()] is the original's size.
  std::vector<size_t> source;
  std::array<HiddenCount, kHiddenKindCount> hidden;
  // What the tag characters spell: U+E0020-U+E007E are invisible copies of
  // the printable ASCII characters, used to smuggle instructions.
  std::string tag_payload;
};

// Normalises `original` (UTF-8; an ill-formed byte is copied through as it
// is) into `out`. Linear in the size of `original`.
void normalize_text(std::string_view original, NormalizedText& out);

// A short printable excerpt of `original` around the bytes [begin, end): at
// most about 80 characters, starting a little before `begin`, with "..."
// where it was cut, escaped by append_display_escaped (base/display_text.hpp):
// "\n", "\u{1b}", "\u{200b}", U+FFFD for an ill-formed byte; any part of a secret in `secrets` (offsets in
// `original`) is written as "[REDACTED:<kind>]" and never shown.
std::string make_excerpt(std::string_view original, size_t begin,
                         std::span<const SecretMatch> secrets);

// Appends `text` to `out` with the excerpt's escaping (append_display_escaped),
// for texts that are already short and hold no secrets.
void append_escaped(std::string& out, std::string_view text);

}  // namespace kmi
