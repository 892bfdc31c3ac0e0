#include "base/display_text.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace kmi {
namespace {

// Characters that change the terminal or what is seen without showing
// themselves; ZWJ and ZWNJ are decided with their neighbours.
bool is_hidden(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x00AD || cp == 0x034F ||
         cp == 0x061C || cp == 0x115F || cp == 0x1160 || cp == 0x180E ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x3164 ||
         cp == 0xFEFF || cp == 0xFFA0 || (cp >= 0xFFF9 && cp <= 0xFFFB) ||
         (cp >= 0xE0000 && cp <= 0xE007F);
}

void append_escape(std::string& out, char32_t cp) {
  switch (cp) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\0': out += "\\0"; return;
    default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(cp));
  }
}

// What may stand between an emoji and the ZWJ that joins it to the next:
// the emoji, its presentation selector, a keycap or a skin tone.
bool ends_emoji(char32_t cp) { return is_emoji(cp) || cp == 0xFE0F || cp == 0x20E3; }

// Scripts whose spelling needs ZWJ and ZWNJ between letters: Arabic (and
// Persian, Urdu), Syriac, N'Ko, the Indic scripts, Sinhala, Myanmar, Khmer
// and Mongolian.
bool uses_joiners(char32_t cp) {
  return (cp >= 0x0600 && cp <= 0x07FF) || (cp >= 0x0860 && cp <= 0x08FF) ||
         (cp >= 0x0900 && cp <= 0x0DFF) || (cp >= 0x1000 && cp <= 0x109F) ||
         (cp >= 0x1780 && cp <= 0x18AF) || (cp >= 0xA8E0 && cp <= 0xA8FF) ||
         (cp >= 0xFB50 && cp <= 0xFDFF) || (cp >= 0xFE70 && cp <= 0xFEFE);
}

bool is_wide(char32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x231A && cp <= 0x231B) ||
         (cp >= 0x2329 && cp <= 0x232A) || (cp >= 0x23E9 && cp <= 0x23EC) || cp == 0x23F0 ||
         cp == 0x23F3 || (cp >= 0x25FD && cp <= 0x25FE) || (cp >= 0x2614 && cp <= 0x2615) ||
         (cp >= 0x2648 && cp <= 0x2653) || cp == 0x267F || cp == 0x2693 || cp == 0x26A1 ||
         (cp >= 0x26AA && cp <= 0x26AB) || (cp >= 0x26BD && cp <= 0x26BE) ||
         (cp >= 0x26C4 && cp <= 0x26C5) || cp == 0x26CE || cp == 0x26D4 || cp == 0x26EA ||
         (cp >= 0x26F2 && cp <= 0x26F3) || cp == 0x26F5 || cp == 0x26FA || cp == 0x26FD ||
         cp == 0x2705 || (cp >= 0x270A && cp <= 0x270B) || cp == 0x2728 || cp == 0x274C ||
         cp == 0x274E || (cp >= 0x2753 && cp <= 0x2755) || cp == 0x2757 ||
         (cp >= 0x2795 && cp <= 0x2797) || cp == 0x27B0 || cp == 0x27BF ||
         (cp >= 0x2B1B && cp <= 0x2B1C) || cp == 0x2B50 || cp == 0x2B55 ||
         (cp >= 0x2E80 && cp <= 0x303E) || (cp >= 0x3041 && cp <= 0x33FF) ||
         (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
         (cp >= 0xA000 && cp <= 0xA4CF) || (cp >= 0xA960 && cp <= 0xA97F) ||
         (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0xFE10 && cp <= 0xFE19) || (cp >= 0xFE30 && cp <= 0xFE6F) ||
         (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) ||
         (cp >= 0x1F004 && cp <= 0x1F004) || cp == 0x1F0CF || cp == 0x1F18E ||
         (cp >= 0x1F191 && cp <= 0x1F19A) || (cp >= 0x1F1E6 && cp <= 0x1F1FF) ||
         (cp >= 0x1F200 && cp <= 0x1F251) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
         (cp >= 0x1F680 && cp <= 0x1F6FF) || (cp >= 0x1F7E0 && cp <= 0x1F7EB) ||
         (cp >= 0x1F90C && cp <= 0x1F9FF) || (cp >= 0x1FA70 && cp <= 0x1FAFF) ||
         (cp >= 0x20000 && cp <= 0x2FFFD) || (cp >= 0x30000 && cp <= 0x3FFFD);
}

// Combining marks and other characters drawn over the one before.
bool is_zero_width(char32_t cp) {
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x0483 && cp <= 0x0489) ||
         (cp >= 0x0591 && cp <= 0x05BD) || (cp >= 0x0610 && cp <= 0x061A) ||
         (cp >= 0x064B && cp <= 0x065F) || cp == 0x0670 || (cp >= 0x06D6 && cp <= 0x06DC) ||
         (cp >= 0x06DF && cp <= 0x06E4) || (cp >= 0x0900 && cp <= 0x0902) || cp == 0x093C ||
         (cp >= 0x0941 && cp <= 0x0948) || cp == 0x094D || (cp >= 0x0E31 && cp <= 0x0E3A && cp != 0x0E32 && cp != 0x0E33) ||
         (cp >= 0x0E47 && cp <= 0x0E4E) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
         (cp >= 0x1DC0 && cp <= 0x1DFF) || cp == 0x200C || cp == 0x200D ||
         (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0x302A && cp <= 0x302F) ||
         (cp >= 0x3099 && cp <= 0x309A) || (cp >= 0xFE00 && cp <= 0xFE0F) ||
         (cp >= 0xFE20 && cp <= 0xFE2F) || (cp >= 0x1F3FB && cp <= 0x1F3FF) ||
         (cp >= 0xE0100 && cp <= 0xE01EF);
}

}  // namespace

bool is_emoji(char32_t cp) {
  return (cp >= 0x1F000 && cp <= 0x1FAFF) || (cp >= 0x2600 && cp <= 0x27BF) ||
         (cp >= 0x2300 && cp <= 0x23FF) || (cp >= 0x2B00 && cp <= 0x2BFF) ||
         (cp >= 0x2190 && cp <= 0x21FF) || (cp >= 0x25A0 && cp <= 0x25FF) || cp == 0x00A9 ||
         cp == 0x00AE || cp == 0x203C || cp == 0x2049 || cp == 0x2122 || cp == 0x2139 ||
         cp == 0x3030 || cp == 0x303D || cp == 0x3297 || cp == 0x3299;
}

bool is_writing_joiner(char32_t joiner, char32_t before, char32_t after) {
  if (joiner == 0x200D && ends_emoji(before) && is_emoji(after)) return true;
  return uses_joiners(before) && uses_joiners(after);
}

void append_display_escaped(std::string& out, std::string_view text, DisplayEscapes escapes) {
  char32_t previous = 0;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    // Printable ASCII: the common case.
    if (byte >= 0x20 && byte < 0x7F) {
      if (escapes.quotes && (byte == '"' || byte == '\\')) out += '\\';
      out += static_cast<char>(byte);
      previous = byte;
      ++i;
      continue;
    }
    size_t length = 1;
    const char32_t cp = decode_utf8(text, i, &length);
    if (cp == kNotUtf8) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      previous = 0xFFFD;
      ++i;
      continue;
    }
    bool hidden = is_hidden(cp);
    if (cp == '\n' && escapes.keep_line_feeds) hidden = false;
    if ((cp == 0x200C || cp == 0x200D) && i + length < text.size()) {
      size_t next_length = 1;
      const char32_t next = decode_utf8(text, i + length, &next_length);
      if (is_writing_joiner(cp, previous, next)) hidden = false;
    }
    if (hidden) {
      append_escape(out, cp);
    } else {
      out.append(text.substr(i, length));
      previous = cp;
    }
    i += length;
  }
}

std::string display_escaped(std::string_view text, DisplayEscapes escapes) {
  std::string out;
  out.reserve(text.size());
  append_display_escaped(out, text, escapes);
  return out;
}

namespace {

// The columns of the character at `text[i]` after `previous`, and its length.
size_t char_width(std::string_view text, size_t i, char32_t previous, char32_t& cp,
                  size_t& length) {
  cp = decode_utf8(text, i, &length);
  if (cp == kNotUtf8) return 1;
  if (cp < 0x7F) return cp >= 0x20 ? 1 : 0;
  if (is_zero_width(cp)) return 0;
  // An emoji joined to the one before is drawn as one picture with it; so
  // is the second of a pair of regional indicators (a flag).
  if (previous == 0x200D && is_emoji(cp)) return 0;
  if (cp >= 0x1F1E6 && cp <= 0x1F1FF && previous >= 0x1F1E6 && previous <= 0x1F1FF) return 0;
  // A pictograph with the emoji presentation selector is drawn wide.
  if (is_emoji(cp) && i + length + 3 <= text.size() && text.substr(i + length, 3) == "\xEF\xB8\x8F") {
    return 2;
  }
  return is_wide(cp) ? 2 : 1;
}

}  // namespace

size_t display_width(std::string_view text) {
  size_t width = 0;
  char32_t previous = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t length = 1;
    width += char_width(text, i, previous, cp, length);
    // A pair of regional indicators is one flag: the next pair starts over.
    previous = (cp >= 0x1F1E6 && cp <= 0x1F1FF && previous >= 0x1F1E6 && previous <= 0x1F1FF) ? 0 : cp;
    i += length;
  }
  return width;
}

std::string_view display_prefix(std::string_view text, size_t columns) {
  size_t width = 0;
  char32_t previous = 0;
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    size_t length = 1;
    const size_t w = char_width(text, i, previous, cp, length);
    if (width + w > columns) break;
    width += w;
    previous = (cp >= 0x1F1E6 && cp <= 0x1F1FF && previous >= 0x1F1E6 && previous <= 0x1F1FF) ? 0 : cp;
    i += length;
  }
  // Marks and joined parts that draw over the last character shown stay
  // with it.
  return text.substr(0, i);
}

}  // namespace kmi
