/*
 * Escapes trace text character by character, for HTML and for JSON inside a script element. Both
 * writers run through for_each_char, which repairs the UTF-8 first and then hands each character
 * over as code point and bytes; they differ in which characters they escape and how. Characters
 * that need no escape are copied byte for byte.
 */
#include "trace/html_escape.hpp"

#include <cstdint>

#include "base/utf8.hpp"

namespace kmi {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the highest digit first and keeps leading zeros: 0x1B with two digits gives 1b, with four
// digits 001b.
void append_hex_escape(std::string& out, std::string_view prefix, uint32_t value, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

bool is_bidi_control(uint32_t code) {
  return code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069);
}

// Calls `each(code, bytes)` for every character of `text`, made valid first.
template <typename Each>
void for_each_char(std::string_view text, Each&& each) {
  // Declared outside the branch because text may point into it for the rest of the function.
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = to_utf8_lossy(text);
    text = repaired;
  }
  for (size_t at = 0; at < text.size();) {
    size_t length = 1;
    const uint32_t code = decode_utf8(text, at, &length);  // valid by now
    each(code, text.substr(at, length));
    at += length;
  }
}

}  // namespace

void append_html_text(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  for_each_char(text, [&out](uint32_t code, std::string_view bytes) {
    switch (code) {
      case '&': out += "&amp;"; return;
      case '<': out += "&lt;"; return;
      case '>': out += "&gt;"; return;
      case '"': out += "&quot;"; return;
      case '\'': out += "&#39;"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      default: break;
    }
    if (code < 0x20 || code == 0x7F) {
      append_hex_escape(out, "\\x", code, 2);
    } else if ((code >= 0x80 && code <= 0x9F) || is_bidi_control(code)) {
      append_hex_escape(out, "\\u", code, 4);
    } else {
      out += bytes;
    }
  });
}

std::string html_text(std::string_view text) {
  std::string out;
  append_html_text(out, text);
  return out;
}

void append_script_json_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for_each_char(text, [&out](uint32_t code, std::string_view bytes) {
    switch (code) {
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      default: break;
    }
    // Each code escaped here fits into four hex digits, so no surrogate pair is ever needed.
    if (code < 0x20 || code == '<' || code == '>' || code == '&' || (code >= 0x7F && code <= 0x9F) ||
        code == 0x2028 || code == 0x2029 || is_bidi_control(code)) {
      append_hex_escape(out, "\\u", code, 4);
    } else {
      out += bytes;
    }
  });
  out += '"';
}

std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out. If it continues a sequence, the cut would split a
  // character: "aé" is three bytes, and with a limit of 2 the byte at 2 is a continuation, so end
  // moves to 1 and "a" remains.
  size_t end = max_bytes;
  // Step back over continuation bytes to the start of the cut sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace kmi
