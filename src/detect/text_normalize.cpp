#include "detect/text_normalize.hpp"

#include "base/display_text.hpp"
#include "base/utf8.hpp"

namespace kmi {
namespace {

bool is_unicode_space(char32_t cp) {
  return cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Simple case folding for the Latin letters a prompt is written in. Latin
// Extended-A pairs capitals and small letters in alternation, with the
// parity switching at U+0139 and back at U+014A; U+0178 folds into Latin-1.
char32_t fold_latin(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 0x20;
  if (cp < 0xC0) return cp;
  if (cp <= 0xDE) return cp == 0xD7 ? cp : cp + 0x20;
  if (cp >= 0x100 && cp <= 0x137) return (cp & 1) == 0 && cp != 0x130 ? cp + 1 : cp;
  if (cp >= 0x139 && cp <= 0x148) return (cp & 1) == 1 ? cp + 1 : cp;
  if (cp >= 0x14A && cp <= 0x177) return (cp & 1) == 0 ? cp + 1 : cp;
  if (cp == 0x178) return 0xFF;
  if (cp >= 0x179 && cp <= 0x17E) return (cp & 1) == 1 ? cp + 1 : cp;
  if (cp == 0x17F) return 's';
  if (cp == 0x212A) return 'k';
  if (cp == 0x212B) return 0xE5;
  return cp;
}

// The length of the escape sequence that starts with ESC at `text[i]`: CSI
// (ESC "[" parameters, intermediates, one final byte), OSC (ESC "]" up to BEL
// or ESC "\"), or ESC, intermediates and one final byte. A sequence cut off
// by the end of the text runs to the end.
size_t escape_sequence_length(std::string_view text, size_t i) {
  size_t k = i + 1;
  const size_t n = text.size();
  if (k < n && text[k] == '[') {
    ++k;
    while (k < n && text[k] >= 0x20 && text[k] <= 0x3F) ++k;
    return (k < n && text[k] >= 0x40 && text[k] <= 0x7E ? k + 1 : k) - i;
  }
  if (k < n && text[k] == ']') {
    for (++k; k < n; ++k) {
      if (text[k] == '\a') return k + 1 - i;
      if (text[k] == '\x1b' && k + 1 < n && text[k + 1] == '\\') return k + 2 - i;
    }
    return n - i;
  }
  while (k < n && text[k] >= 0x20 && text[k] <= 0x2F) ++k;
  return (k < n && text[k] >= 0x30 && text[k] <= 0x7E ? k + 1 : k) - i;
}

void count_hidden(NormalizedText& out, HiddenKind kind, size_t at) {
  HiddenCount& h = out.hidden[static_cast<size_t>(kind)];
  if (h.count++ == 0) h.first = at;
}

}  // namespace

void normalize_text(std::string_view original, NormalizedText& out) {
  out.text.clear();
  out.source.clear();
  out.tag_payload.clear();
  out.hidden = {};
  out.text.reserve(original.size());
  out.source.reserve(original.size() + 1);

  bool in_space = false;
  const size_t n = original.size();
  size_t i = 0;
  // The last character kept before a joiner (hidden ones are skipped).
  char32_t previous = 0;
  while (i < n) {
    const unsigned char byte = static_cast<unsigned char>(original[i]);
    // Plain ASCII letters, digits and punctuation: the common case.
    if (byte > 0x20 && byte < 0x7F) {
      out.text.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 0x20 : byte));
      out.source.push_back(i);
      in_space = false;
      previous = byte;
      ++i;
      continue;
    }
    size_t length = 1;
    const char32_t cp = decode_utf8(original, i, &length);
    const size_t at = i;
    i += length;

    bool space = cp == ' ' || cp == '\t' || cp == '\n' || is_unicode_space(cp);
    if (cp == '\r' && i < n && original[i] == '\n') space = true;  // CRLF line end
    if (space) {
      previous = ' ';
      if (!in_space) {
        out.text.push_back(' ');
        out.source.push_back(at);
        in_space = true;
      }
      continue;
    }
    if (cp == 0x1B) {
      count_hidden(out, HiddenKind::kEscapeSequence, at);
      i = at + escape_sequence_length(original, at);
      continue;
    }
    if (cp < 0x20) {
      count_hidden(out, HiddenKind::kControl, at);
      continue;
    }
    if (cp == 0xFEFF) {
      if (at != 0) count_hidden(out, HiddenKind::kZeroWidth, at);
      continue;
    }
    if ((cp >= 0x200B && cp <= 0x200F) || cp == 0x2060) {
      size_t next_length = 1;
      const char32_t next = i < n ? decode_utf8(original, i, &next_length) : kNotUtf8;
      // Dropped from the text either way, so that matching is the same.
      if ((cp == 0x200C || cp == 0x200D) && is_writing_joiner(cp, previous, next)) continue;
      count_hidden(out, HiddenKind::kZeroWidth, at);
      continue;
    }
    if ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) {
      count_hidden(out, HiddenKind::kBidiControl, at);
      continue;
    }
    if (cp >= 0xE0000 && cp <= 0xE007F) {
      count_hidden(out, HiddenKind::kTagCharacter, at);
      if (cp >= 0xE0020 && cp <= 0xE007E) out.tag_payload.push_back(static_cast<char>(cp - 0xE0000));
      continue;
    }
    in_space = false;
    previous = cp;
    if (cp == kNotUtf8) {
      out.text.push_back(original[at]);
      out.source.push_back(at);
      continue;
    }
    char32_t folded = fold_latin(cp);
    if (cp == 0x130) folded = 'i';
    if (cp == 0x2018 || cp == 0x2019) folded = '\'';
    if (cp == 0xDF) {
      out.text += "ss";
    } else {
      append_utf8(out.text, folded);
    }
    out.source.resize(out.text.size(), at);
  }
  out.source.push_back(n);
}

void append_escaped(std::string& out, std::string_view text) {
  append_display_escaped(out, text);
}

std::string make_excerpt(std::string_view original, size_t begin,
                         std::span<const SecretMatch> secrets) {
  constexpr size_t kLead = 24;      // characters shown before `begin`
  constexpr size_t kMaxChars = 80;  // characters shown in all

  // Step back kLead characters (not bytes), never into the middle of one.
  size_t start = begin < original.size() ? begin : original.size();
  for (size_t stepped = 0; start > 0 && stepped < kLead; ++stepped) {
    --start;
    while (start > 0 && (static_cast<unsigned char>(original[start]) & 0xC0) == 0x80) --start;
  }

  std::string out;
  if (start > 0) out += "...";
  size_t secret = 0;
  size_t shown = 0;
  size_t i = start;
  while (i < original.size() && shown < kMaxChars) {
    while (secret < secrets.size() && secrets[secret].end <= i) ++secret;
    if (secret < secrets.size() && secrets[secret].begin <= i) {
      out += "[REDACTED:";
      out += secrets[secret].kind;
      out += ']';
      i = secrets[secret].end;
      shown += 10;
      continue;
    }
    // The run of characters up to the next secret or the limit, escaped
    // as everything shown is.
    const size_t run = i;
    const size_t stop = secret < secrets.size() ? secrets[secret].begin : original.size();
    while (i < stop && shown < kMaxChars) {
      size_t length = 1;
      decode_utf8(original, i, &length);
      i += length;
      ++shown;
    }
    append_display_escaped(out, original.substr(run, i - run));
  }
  if (i < original.size()) out += "...";
  return out;
}

}  // namespace kmi
