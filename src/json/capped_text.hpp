#pragma once

// Internal to src/json: compact text of a parsed value written up to a
// limit, cut at a UTF-8 boundary and marked when cut, as a recorded frame
// keeps a request's params. Used on the thread that owns the ParsedLine.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "json/protocol.hpp"
#include "json/simdjson_line.hpp"

namespace kmi {

// Compact text written up to a limit into a caller's string (emptied first,
// its storage reused): what passes the limit is counted but not kept, so a
// huge value costs no memory beyond the limit.
class CappedText {
 public:
  CappedText(size_t limit, std::string& text) : text_(text), limit_(limit) { text_.clear(); }

  bool full() const { return text_.size() >= limit_; }
  void append(std::string_view piece) {
    total_ += piece.size();
    if (!full()) text_.append(piece.substr(0, limit_ - text_.size()));
  }
  void append_string(std::string_view contents) {
    append("\"");
    const size_t room = full() ? 0 : limit_ - text_.size();
    if (contents.size() <= room / 6) {  // even escaped it fits
      const size_t before = text_.size();
      append_json_escaped(text_, contents);
      total_ += text_.size() - before;
    } else {
      // Escaping never shortens text, so a prefix of `room` bytes holds all
      // that can be kept; the rest is only measured.
      const size_t prefix = std::min(room, contents.size());
      std::string kept;
      append_json_escaped(kept, contents.substr(0, prefix));
      append(kept);
      total_ += escaped_size(contents.substr(prefix));
    }
    append("\"");
  }

  // Ends the text: cuts it to the limit at a UTF-8 boundary and marks it
  // when it was cut.
  void finish() {
    if (total_ > text_.size() || text_.size() > limit_) {
      text_.resize(utf8_boundary(text_, std::min(text_.size(), limit_)));
      const size_t cut = text_.size();
      text_ += "\xE2\x80\xA6[truncated ";
      text_ += std::to_string(total_ - cut);
      text_ += " bytes]";
    }
  }

 private:
  // The largest length at most `cut` that ends `text` after a whole UTF-8
  // sequence: a sequence whose lead byte is kept but not all of its bytes is
  // dropped.
  static size_t utf8_boundary(std::string_view text, size_t cut) {
    size_t lead = cut;
    while (lead > 0 && cut - lead < 4 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead == 0) return cut;
    --lead;
    const auto byte = static_cast<unsigned char>(text[lead]);
    const size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    return lead + length > cut ? lead : cut;
  }

  static size_t escaped_size(std::string_view text) {
    size_t size = text.size();
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte == '"' || byte == '\\' || byte == '\b' || byte == '\t' || byte == '\n' ||
          byte == '\f' || byte == '\r') {
        size += 1;
      } else if (byte < 0x20) {
        size += 5;
      }
    }
    return size;
  }

  std::string& text_;
  size_t limit_;
  size_t total_ = 0;
};

// Writes `element` compactly in the order it was read, with the compact
// writer's forms for strings and numbers.
void write_element(CappedText& out, Element element);

}  // namespace kmi
