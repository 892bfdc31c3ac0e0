#include "json/writer_form.hpp"

#include <bit>
#include <cstdint>

#include "base/utf8.hpp"
#include "json/plain_words.hpp"
#include "json/protocol.hpp"

namespace kmi {
namespace {

// Reads a text in the writer's form, checking each byte once. Declines at
// the first byte the writer would not have written there.
class FormScanner {
 public:
  explicit FormScanner(std::string_view text) : text_(text), at_(0) {}

  // Reads an object; its members go to `members` (those of the two
  // outermost levels, `parent` naming the one they are in).
  bool object(int depth, std::vector<FormMember>* members, uint32_t parent) {
    if (depth > kMaxJsonDepth || !take('{')) return false;
    if (take('}')) return true;
    std::string_view previous;
    bool first = true;
    do {
      std::string_view key;
      bool escaped = false;
      if (!string(key, escaped) || escaped || !take(':')) return false;
      // Sorted and unique, as the writer keeps an object's members; a key
      // with an escape would need decoding to be compared.
      if (!first && !(previous < key)) return false;
      first = false;
      previous = key;
      const size_t start = at_;
      if (members == nullptr) {
        if (!value(depth + 1)) return false;
        continue;
      }
      const size_t index = members->size();
      members->push_back({key, {}, parent});
      if (parent == 0 && next_is('{')) {
        if (!object(depth + 1, members, static_cast<uint32_t>(index + 1))) return false;
      } else if (!value(depth + 1)) {
        return false;
      }
      (*members)[index].value = text_.substr(start, at_ - start);
    } while (take(','));
    return take('}');
  }

  bool at_end() const { return at_ == text_.size(); }

 private:
  bool value(int depth) {
    if (at_ == text_.size()) return false;
    switch (text_[at_]) {
      case '{':
        return object(depth, nullptr, 0);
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
        bool escaped = false;
        return string(contents, escaped);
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

  bool next_is(char c) const { return at_ != text_.size() && text_[at_] == c; }

  bool take(char c) {
    if (at_ == text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  bool word(std::string_view literal) {
    if (text_.substr(at_, literal.size()) != literal) return false;
    at_ += literal.size();
    return true;
  }

  // A string as the writer escapes it; `escaped` tells whether it holds an
  // escape.
  bool string(std::string_view& contents, bool& escaped) {
    if (!take('"')) return false;
    const size_t start = at_;
    const size_t size = text_.size();
    for (;;) {
      // Plain bytes a word at a time: most of a message is plain text.
      while (size - at_ >= 8) {
        const uint64_t special = special_bytes(text_.data() + at_);
        if (special == 0) {
          at_ += 8;
          continue;
        }
        if constexpr (std::endian::native == std::endian::little) at_ += std::countr_zero(special) / 8;
        break;
      }
      if (at_ == size) return false;
      const auto byte = static_cast<unsigned char>(text_[at_]);
      if (byte == '"') break;
      if (byte < 0x20) return false;  // a raw control byte: not JSON
      if (byte == '\\') {
        if (!writer_escape()) return false;
        escaped = true;
        continue;
      }
      if (byte >= 0x80) {
        size_t length = 0;
        if (decode_utf8(text_, at_, &length) == kNotUtf8) return false;
        at_ += length;
        continue;
      }
      ++at_;
    }
    contents = text_.substr(start, at_ - start);
    ++at_;
    return true;
  }

  // An escape the writer writes, at the backslash.
  bool writer_escape() {
    if (text_.size() - at_ < 2) return false;
    const char c = text_[at_ + 1];
    if (c == '"' || c == '\\' || c == 'b' || c == 't' || c == 'n' || c == 'f' || c == 'r') {
      at_ += 2;
      return true;
    }
    // \u00xx for the other bytes below 0x20, in lower case.
    if (c != 'u' || text_.size() - at_ < 6 || text_[at_ + 2] != '0' || text_[at_ + 3] != '0') return false;
    const char high = text_[at_ + 4];
    const char low = text_[at_ + 5];
    const bool low_ok = (low >= '0' && low <= '9') || (low >= 'a' && low <= 'f');
    if ((high != '0' && high != '1') || !low_ok) return false;
    const int code = (high - '0') * 16 + hex_value(low);
    if (code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r') return false;
    at_ += 6;
    return true;
  }

  // An integer of at most 18 digits, never "-0" (read as a float), so that
  // the writer writes the number read back as it stands.
  bool integer() {
    const bool negative = take('-');
    const size_t digits = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    const size_t count = at_ - digits;
    if (count == 0 || count > 18) return false;
    if (text_[digits] == '0' && (count > 1 || negative)) return false;
    return at_ == text_.size() || (text_[at_] != '.' && text_[at_] != 'e' && text_[at_] != 'E');
  }

  std::string_view text_;
  size_t at_;
};

}  // namespace

bool read_writer_form(std::string_view text, std::vector<FormMember>& members) {
  members.clear();
  FormScanner scanner(text);
  return scanner.object(1, &members, 0) && scanner.at_end();
}

const FormMember* form_member(const std::vector<FormMember>& members, uint32_t parent,
                              std::string_view key) {
  for (const FormMember& member : members) {
    if (member.parent == parent && member.key == key) return &member;
  }
  return nullptr;
}

size_t compact_value_end(std::string_view text, size_t at) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;  // a scalar ended by its container
      if (--depth == 0) return i + 1;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace kmi
