/*
 * Walks a JSON text with an explicit stack, one frame for each open container, and hands its keys
 * and string values with their paths to a callback. The first walk has no callback: it fails on
 * text it cannot read and counts the keys of each object. The second walk meets the objects in the
 * same order, looks up those counts by object number and so knows which value of a repeated key it
 * stands in. The scanning helpers take a position and return the one after what they read, or
 * kNpos. One path string is lengthened for a member or element and cut back afterwards.
 */
#include "json/json_strings.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>

#include "base/utf8.hpp"
#include "json/protocol.hpp"

namespace kmi {
namespace {

constexpr size_t kNpos = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

size_t skip_space(std::string_view text, size_t pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
  return pos;
}

// The four hex digits at `pos`, or -1.
int32_t read_hex4(std::string_view text, size_t pos) {
  // Tested before a digit is read, so an escape cut short by the end of the text fails. Four
  // digits give at most 65535, so -1 cannot be mistaken for a value.
  if (pos + 4 > text.size()) return -1;
  int32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    const int digit = hex_value(text[pos + i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Decodes the string whose opening quote is at `pos` into `out`; returns the
// position after its closing quote, or npos when it is not a JSON string.
size_t read_string(std::string_view text, size_t pos, std::string& out) {
  out.clear();
  ++pos;
  for (;;) {
    const size_t plain = pos;
    // The cast below matters where char is signed: a UTF-8 byte such as 0xC3 would compare as
    // negative and pass for a control character.
    while (pos < text.size() && text[pos] != '"' && text[pos] != '\\' &&
           static_cast<unsigned char>(text[pos]) >= 0x20) {
      ++pos;
    }
    out.append(text.substr(plain, pos - plain));
    // An unescaped control character ends the string as a failure, just as the end of the text
    // does.
    if (pos >= text.size() || static_cast<unsigned char>(text[pos]) < 0x20) return kNpos;
    if (text[pos] == '"') return pos + 1;
    if (pos + 1 >= text.size()) return kNpos;
    const char escape = text[pos + 1];
    pos += 2;
    switch (escape) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        int32_t unit = read_hex4(text, pos);
        if (unit < 0) return kNpos;
        pos += 4;
        uint32_t cp = static_cast<uint32_t>(unit);
        if (cp >= 0xD800 && cp <= 0xDBFF && pos + 1 < text.size() && text[pos] == '\\' &&
            text[pos + 1] == 'u') {
          const int32_t low = read_hex4(text, pos + 2);
          // When this is no low surrogate (or -1), `pos` stays on the second backslash and the
          // next round reads that escape by itself.
          if (low >= 0xDC00 && low <= 0xDFFF) {
            // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
            pos += 6;
          }
        }
        append_utf8(out, cp);  // a lone surrogate reads U+FFFD
        break;
      }
      default:
        return kNpos;
    }
  }
}

// Returns the position after the number, or npos. Each part that is begun needs a digit: "-", "1."
// and "1e" fail, "-1.5e+3" is read whole. What follows is left to the caller, so "1x" stops at the
// x and fails in kAfterValue.
size_t read_number(std::string_view text, size_t pos) {
  if (pos < text.size() && text[pos] == '-') ++pos;
  const size_t digits = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  if (pos == digits) return kNpos;
  if (pos < text.size() && text[pos] == '.') {
    const size_t fraction = ++pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    if (pos == fraction) return kNpos;
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    const size_t exponent = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    if (pos == exponent) return kNpos;
  }
  return pos;
}

// An empty key is not plain, so it shows in a path as [""] instead of vanishing.
bool is_plain_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '$';
    if (!plain) return false;
  }
  return true;
}

using KeyCounts = std::unordered_map<std::string, size_t>;

// Which member of a repeated key the values below it belong to.
struct Context {
  // Points at the `key` of a frame still on the stack; null when no member on the path is
  // repeated.
  const std::string* key = nullptr;
  size_t occurrence = 0;
  size_t occurrences = 0;
  bool kept = true;
};

// One open container. Arrays leave `ordinal`, `key`, `seen` and `repeated` unused; objects leave
// `index` unused.
struct Frame {
  bool object = false;
  size_t ordinal = 0;      // an object's number in text order
  size_t where_size = 0;   // the path's length at the container
  size_t index = 0;        // an array's current element
  Context outer;           // the context of the container itself
  Context member;          // the context of the current member or element
  std::string key;         // the current member's key
  // First pass: every key seen. Second pass: the object's repeated keys
  // (from the first pass) and how many of each have been read.
  std::unique_ptr<KeyCounts> seen;
  // Points into Walker::repeated_, which the second pass does not change. Null in the first pass
  // and for an object without repeated keys.
  const KeyCounts* repeated = nullptr;
};

// Serves one text: walk(nullptr) must succeed before walk(&visit), because the second pass relies
// on the counts the first leaves in repeated_.
class Walker {
 public:
  explicit Walker(std::string_view text) : text_(text) {}

  // The first pass (visit null) checks the grammar and finds the repeated
  // keys; the second calls `visit`.
  bool walk(const std::function<void(const JsonString&)>* visit) {
    visit_ = visit;
    // A deque, because growing it at the end leaves its elements in place: contexts point at frame
    // keys, and `context` below is still read after a new frame is added.
    std::deque<Frame> stack;
    std::string where;
    std::string string;
    // Starts from 0 in each pass, so an object gets the same number both times and finds its own
    // counts.
    size_t ordinal = 0;
    enum { kValue, kObjectStart, kKey, kArrayStart, kAfterValue } state = kValue;
    size_t pos = skip_space(text_, 0);
    const Context root;
    for (;;) {
      pos = skip_space(text_, pos);
      switch (state) {
        case kValue: {
          if (pos >= text_.size()) return false;
          const Context& context = stack.empty() ? root : stack.back().member;
          const char c = text_[pos];
          if (c == '{' || c == '[') {
            Frame& frame = stack.emplace_back();
            frame.object = c == '{';
            frame.where_size = where.size();
            frame.outer = context;
            // An array keeps this for all its elements; an object replaces it at each key.
            frame.member = context;
            if (frame.object) {
              frame.ordinal = ordinal++;
              if (visit_ == nullptr) {
                frame.seen = std::make_unique<KeyCounts>();
              } else {
                const auto found = repeated_.find(frame.ordinal);
                if (found != repeated_.end()) {
                  frame.repeated = &found->second;
                  frame.seen = std::make_unique<KeyCounts>();
                }
              }
            }
            ++pos;
            state = frame.object ? kObjectStart : kArrayStart;
            continue;
          }
          if (c == '"') {
            pos = read_string(text_, pos, string);
            if (pos == kNpos) return false;
            // Only a string directly in an object gets a member key; one in an array gets none,
            // even if the array is itself a member's value.
            emit(string, where, false, context,
                 !stack.empty() && stack.back().object ? std::string_view(stack.back().key)
                                                       : std::string_view());
          } else if (c == 't' || c == 'f' || c == 'n') {
            const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
            if (text_.substr(pos, word.size()) != word) return false;
            pos += word.size();
          } else {
            // Any other character ends up here, so the "]" in "[1,]" fails for want of a digit.
            pos = read_number(text_, pos);
            if (pos == kNpos) return false;
          }
          state = kAfterValue;
          continue;
        }
        case kObjectStart:
        case kKey: {
          Frame& frame = stack.back();
          // A closing brace is accepted only right after the opening one, so "{}" passes and the
          // comma in {"a":1,} must be followed by a key.
          if (state == kObjectStart && pos < text_.size() && text_[pos] == '}') {
            close(stack, where);
            ++pos;
            state = kAfterValue;
            continue;
          }
          if (pos >= text_.size() || text_[pos] != '"') return false;
          pos = read_string(text_, pos, frame.key);
          if (pos == kNpos) return false;
          where.resize(frame.where_size);
          append_path_key(where, frame.key);
          // Drops the context of the previous member, which may have been a repeated one.
          frame.member = frame.outer;
          if (visit_ == nullptr) {
            ++(*frame.seen)[frame.key];
          } else if (frame.repeated != nullptr) {
            const auto count = frame.repeated->find(frame.key);
            if (count != frame.repeated->end()) {
              const size_t occurrence = ++(*frame.seen)[frame.key];
              const bool last = occurrence == count->second;
              // A value the parsers drop says so even below another
              // repeated key whose value they keep.
              if (!last || frame.outer.kept) {
                // In {"a":{"b":1,"b":"x"},"a":2} the "x" is the last b but lies in the first a, so
                // it keeps the outer context: a, value 1 of 2, not kept.
                frame.member = {&frame.key, occurrence, count->second, frame.outer.kept && last};
              }
            }
          }
          emit(frame.key, where, true, frame.member, {});
          pos = skip_space(text_, pos);
          if (pos >= text_.size() || text_[pos] != ':') return false;
          ++pos;
          state = kValue;
          continue;
        }
        case kArrayStart: {
          if (pos < text_.size() && text_[pos] == ']') {
            close(stack, where);
            ++pos;
            state = kAfterValue;
            continue;
          }
          append_path_index(where, 0);
          state = kValue;
          continue;
        }
        case kAfterValue: {
          // The outermost value is complete, and white space was skipped above, so anything left
          // makes the text invalid.
          if (stack.empty()) return pos == text_.size();
          if (pos >= text_.size()) return false;
          Frame& frame = stack.back();
          const char c = text_[pos++];
          if (c == ',') {
            if (frame.object) {
              state = kKey;
            } else {
              where.resize(frame.where_size);
              append_path_index(where, ++frame.index);
              state = kValue;
            }
          } else if (c == (frame.object ? '}' : ']')) {
            // The state stays kAfterValue, since the closed container is itself a finished value
            // of the one around it.
            close(stack, where);
          } else {
            return false;
          }
          continue;
        }
      }
    }
  }

 private:
  void emit(std::string_view text, std::string_view where, bool is_key, const Context& context,
            std::string_view member_key) {
    if (visit_ == nullptr) return;
    // The views refer to buffers the walk reuses, so the visitor must copy what it needs after it
    // returns.
    JsonString string;
    string.text = text;
    string.where = where;
    string.is_key = is_key;
    string.member_key = member_key;
    if (context.key != nullptr) {
      string.repeated_key = *context.key;
      string.occurrence = context.occurrence;
      string.occurrences = context.occurrences;
    }
    string.kept = context.kept;
    (*visit_)(string);
  }

  // Ends the container on top of the stack; in the first pass, keeps what
  // an object held more than once.
  void close(std::deque<Frame>& stack, std::string& where) {
    Frame& frame = stack.back();
    if (frame.object && visit_ == nullptr) {
      KeyCounts repeated;
      for (auto& [key, count] : *frame.seen) {
        if (count > 1) repeated.emplace(key, count);
      }
      if (!repeated.empty()) repeated_.emplace(frame.ordinal, std::move(repeated));
    }
    where.resize(frame.where_size);
    // Comes last, as it destroys the frame that `frame` refers to.
    stack.pop_back();
  }

  std::string_view text_;
  const std::function<void(const JsonString&)>* visit_ = nullptr;
  // By object number, the keys an object holds more than once with their counts; objects without
  // any have no entry.
  std::unordered_map<size_t, KeyCounts> repeated_;
};

}  // namespace

void append_path_key(std::string& where, std::string_view key) {
  if (is_plain_key(key)) {
    // A member of an object in a top-level array gets "[0].a", one of a top-level object just "a".
    if (!where.empty()) where += '.';
    where += key;
    return;
  }
  where += "[\"";
  append_json_escaped(where, key);
  where += "\"]";
}

void append_path_index(std::string& where, size_t index) {
  where += '[';
  where += std::to_string(index);
  where += ']';
}

bool for_each_json_string(std::string_view text,
                          const std::function<void(const JsonString&)>& visit) {
  Walker walker(text);
  if (!walker.walk(nullptr)) return false;
  // The result needs no check: the same text has just passed the same steps.
  walker.walk(&visit);
  return true;
}

// For the first of two values of "a" this gives: (key "a" repeated: value 1 of 2; parsers keep the
// last), after a leading space.
std::string repeated_key_note(const JsonString& string) {
  if (string.repeated_key.empty()) return {};
  std::string note = " (key \"";
  append_json_escaped(note, string.repeated_key.substr(0, 60));
  note += "\" repeated: value ";
  note += std::to_string(string.occurrence);
  note += " of ";
  note += std::to_string(string.occurrences);
  note += string.kept ? ", the one parsers keep)" : "; parsers keep the last)";
  return note;
}

}  // namespace kmi
