#pragma once

// Internal to src/json: the one-pass reader for compact request lines, and
// the tape of values it reads. A CompactReader reads one line on the thread
// that made it; the class holds no shared state, so any thread may make one.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/byte_mask.hpp"
#include "json/plain_words.hpp"
#include "json/protocol.hpp"

namespace kmi {

// One value of a line that CompactReader::tape read: its text as the line
// has it, and for an object's member its key. The children of an object or
// an array are linked, the first from the parent and each to the next, by
// their index in the tape (0, the root's index, for none).
struct CompactNode {
  std::string_view key;
  std::string_view text;
  uint32_t first = 0;
  uint32_t next = 0;
  // Whether every object in the value has its keys in strictly ascending
  // byte order, so that `text` is already the sorted writer's text of it.
  bool in_order = true;
};

// Whether the key `a` sorts strictly before `b` by their bytes, the order
// of the sorted writer; most keys differ in their first byte.
inline bool key_before(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// A reader for the form nearly every request comes in: compact JSON (no
// white space) whose strings are printable ASCII without escapes and whose
// numbers are integers of at most 18 digits. A line in this form it checks
// as fully as the parser would, and the text of every value in it is
// already the compact writer's text of that value, so the members a request
// needs are taken from the line as it stands. Any other line, valid or not,
// it declines, and the parser reads it.
class CompactReader {
 public:
  explicit CompactReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  // Reads an object at nesting `depth` (the outermost is 1), calling
  // member(key) at each member's value, which member must read (with
  // value() or object()). False when the text is not in the form.
  template <typename Member>
  bool object(int depth, Member member) {
    if (depth > kMaxJsonDepth || !take('{')) return false;
    if (take('}')) return true;
    do {
      std::string_view key;
      if (!string(key) || !take(':') || !member(key)) return false;
    } while (take(','));
    return take('}');
  }

  // The same, setting `text` to the whole object as it stands in the line.
  template <typename Member>
  bool object(int depth, Member member, std::string_view& text) {
    const char* const start = at_;
    if (!object(depth, member)) return false;
    text = std::string_view(start, static_cast<size_t>(at_ - start));
    return true;
  }

  // Reads any value at nesting `depth` into `text`.
  bool value(int depth, std::string_view& text) {
    const char* const start = at_;
    if (!value(depth)) return false;
    text = std::string_view(start, static_cast<size_t>(at_ - start));
    return true;
  }

  bool value(int depth) {
    if (at_ == end_) return false;
    switch (*at_) {
      case '{':
        return object(depth, [&](std::string_view) { return value(depth + 1); });
      case '[':
        if (depth > kMaxJsonDepth) return false;
        ++at_;
        if (take(']')) return true;
        do {
          if (!value(depth + 1)) return false;
        } while (take(','));
        return take(']');
      case '"': {
        std::string_view contents;
        return string(contents);
      }
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return integer();
    }
  }

  // Reads any value at nesting `depth` as value() does, appending a node
  // for it and for every value inside it to `tape`, so that what is inside
  // need not be read again. `key` is the node's key when it is a member.
  bool tape(int depth, std::vector<CompactNode>& tape, std::string_view key = {}) {
    if (at_ == end_) return false;
    const char* const start = at_;
    const size_t index = tape.size();
    tape.push_back({key, {}, 0, 0});
    const char open = *at_;
    if (open == '{' || open == '[') {
      if (depth > kMaxJsonDepth) return false;
      ++at_;
      const char close = open == '{' ? '}' : ']';
      if (!take(close)) {
        size_t last = 0;
        bool in_order = true;
        std::string_view previous;
        do {
          std::string_view member;
          if (open == '{' && (!string(member) || !take(':'))) return false;
          const size_t child = tape.size();
          if (!this->tape(depth + 1, tape, member)) return false;
          if (last == 0) {
            tape[index].first = static_cast<uint32_t>(child);
          } else {
            tape[last].next = static_cast<uint32_t>(child);
            // Most keys differ in their first byte.
            if (open == '{' && !key_before(previous, member)) in_order = false;
          }
          if (!tape[child].in_order) in_order = false;
          previous = member;
          last = child;
        } while (take(','));
        if (!take(close)) return false;
        tape[index].in_order = in_order;
      }
    } else if (!value(depth)) {
      return false;
    }
    tape[index].text = std::string_view(start, static_cast<size_t>(at_ - start));
    return true;
  }

  bool at_end() const { return at_ == end_; }
  bool next_is(char c) const { return at_ != end_ && *at_ == c; }
  // Steps over `c` when it comes next.
  bool skip(char c) { return take(c); }

  // The contents of `text` when it is a string read by this reader.
  static bool string_contents(std::string_view text, std::string_view& contents) {
    if (text.empty() || text[0] != '"') return false;
    contents = text.substr(1, text.size() - 2);
    return true;
  }

 private:
  bool take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  bool word(std::string_view literal) {
    if (static_cast<size_t>(end_ - at_) < literal.size() || std::memcmp(at_, literal.data(), literal.size()) != 0) {
      return false;
    }
    at_ += literal.size();
    return true;
  }

  // A string of printable ASCII without escapes. The position is kept in a
  // local while scanning, so that each step need not wait for a store.
  bool string(std::string_view& contents) {
    const char* p = at_;
    if (p == end_ || *p != '"') return false;
    const char* const start = ++p;
    // Plain bytes are passed over many at a time, up to the first that needs
    // a look: sixteen a step where the processor allows, then eight.
    bool stepped = false;
    if constexpr (KMI_BYTE_MASK_SSE2 != 0) {
      while (!stepped && end_ - p >= kByteMaskWidth) {
        const uint32_t special = bytes_unplain_mask(p, '"', '\\');
        if (special == 0) {
          p += kByteMaskWidth;
        } else {
          p += std::countr_zero(special);
          stepped = true;
        }
      }
    }
    while (!stepped && end_ - p >= 8) {
      const uint64_t special = special_bytes(p);
      if (special == 0) {
        p += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        // The first byte in memory is the lowest: step straight to it.
        p += std::countr_zero(special) / 8;
      }
      stepped = true;
    }
    while (p != end_ && *p != '"') {
      const auto byte = static_cast<unsigned char>(*p);
      if (byte < 0x20 || byte >= 0x80 || byte == '\\') return false;
      ++p;
    }
    if (p == end_) return false;
    contents = std::string_view(start, static_cast<size_t>(p - start));
    at_ = p + 1;
    return true;
  }

  // An integer of at most 18 digits, never "-0", so that its text is the
  // writer's text of the number it is read as.
  bool integer() {
    const bool negative = take('-');
    const char* const digits = at_;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    const size_t count = static_cast<size_t>(at_ - digits);
    if (count == 0 || count > 18) return false;
    if (digits[0] == '0' && (count > 1 || negative)) return false;  // "01" is not JSON; "-0" reads as a float
    return at_ == end_ || (*at_ != '.' && *at_ != 'e' && *at_ != 'E');
  }

  const char* at_;
  const char* end_;
};

}  // namespace kmi
