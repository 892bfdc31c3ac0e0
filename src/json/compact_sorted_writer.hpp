#pragma once

// Internal to src/json: writing what the one-pass reader read (its tape)
// with object members sorted, as a JsonValue keeps them, and strings passed
// through a rewriter; and the two helpers the writers of parsed elements
// share with it. A writer belongs to the thread that made it.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/compact_reader.hpp"
#include "json/protocol.hpp"

namespace kmi {

// Appends a string value's contents in quotes: through `rewriter` when there
// is one, else escaped.
inline void append_string_value(std::string& out, const CompactRewriter* rewriter,
                                std::string_view text) {
  out += '"';
  if (rewriter != nullptr) {
    rewriter->append_string(out, text);
  } else {
    append_json_escaped(out, text);
  }
  out += '"';
}

// Appends `"key":` and, when `rewriter` stands a string in for the member's
// value (never for a null one), that string. Returns whether the caller
// still has to write the value itself.
inline bool append_member_head(std::string& out, const CompactRewriter* rewriter,
                               std::string_view key, bool value_is_null) {
  // A key can hold a credential as well as a value can.
  append_string_value(out, rewriter, key);
  out += ':';
  const std::string_view replacement =
      rewriter != nullptr && !value_is_null ? rewriter->member_replacement(key) : std::string_view();
  if (replacement.empty()) return true;
  append_string_value(out, nullptr, replacement);
  return false;
}

// Writes values that CompactReader::tape has read, as SortedWriter writes
// the parsed value: object members sorted by key bytes. The reader's form
// is the writer's for everything but member order (strings of printable
// ASCII without escapes, short integers, no white space), so only objects
// out of order are rebuilt, and only around their members: a value whose
// objects are all in order (CompactNode::in_order) is copied as it stands,
// and so is a member of a rebuilt object with its key, in one piece. With a
// rewriter, a member whose text it cannot change (CompactRewriter::
// may_change) is written the same way; the others are passed through it.
// Declines (returns false) an object holding a key twice, whose kept value
// the parser decides. A few members are sorted on the writer's own stack.
class CompactSortedWriter {
 public:
  CompactSortedWriter(const std::vector<CompactNode>& tape, const CompactRewriter* rewriter)
      : tape_(tape), rewriter_(rewriter) {}

  // Writes the node `index` of the tape.
  bool write(std::string& out, uint32_t index) {
    const CompactNode& node = tape_[index];
    if (rewriter_ == nullptr && node.in_order) {
      out += node.text;
      return true;
    }
    switch (node.text[0]) {
      case '{':
        return write_object(out, node);
      case '[': {
        out += '[';
        for (uint32_t child = node.first; child != 0; child = tape_[child].next) {
          if (child != node.first) out += ',';
          if (rewriter_ != nullptr && !rewriter_->may_change(tape_[child].text)) {
            if (!CompactSortedWriter(tape_, nullptr).write(out, child)) return false;
          } else if (!write(out, child)) {
            return false;
          }
        }
        out += ']';
        return true;
      }
      case '"':
        append_string_value(out, rewriter_, node.text.substr(1, node.text.size() - 2));
        return true;
      default:
        out += node.text;  // true, false, null or an integer
        return true;
    }
  }

 private:
  struct Member {
    std::string_view key;
    uint32_t index;
  };

  bool write_object(std::string& out, const CompactNode& node) {
    if (rewriter_ == nullptr) {
      // Members already in order (only some value inside is not) are
      // written in their own order, without sorting.
      bool ascending = true;
      std::string_view previous;
      for (uint32_t child = node.first; child != 0 && ascending; child = tape_[child].next) {
        if (child != node.first && !(previous < tape_[child].key)) ascending = false;
        previous = tape_[child].key;
      }
      if (ascending) {
        out += '{';
        for (uint32_t child = node.first; child != 0; child = tape_[child].next) {
          if (child != node.first) out += ',';
          if (!write_member(out, child)) return false;
        }
        out += '}';
        return true;
      }
    }
    // A few members are sorted where they are; more in a vector.
    std::array<Member, kFewMembers> few;
    size_t count = 0;
    for (uint32_t child = node.first; child != 0 && count <= kFewMembers; child = tape_[child].next) {
      if (count < kFewMembers) few[count] = {tape_[child].key, child};
      ++count;
    }
    if (count <= kFewMembers) {
      // Insertion sort: stable, and the fastest for a handful.
      for (size_t i = 1; i < count; ++i) {
        const Member member = few[i];
        size_t j = i;
        for (; j > 0 && key_before(member.key, few[j - 1].key); --j) few[j] = few[j - 1];
        few[j] = member;
      }
      return write_members(out, few.data(), count);
    }
    std::vector<Member> members;
    members.reserve(count);
    for (uint32_t child = node.first; child != 0; child = tape_[child].next) {
      members.push_back({tape_[child].key, child});
    }
    std::sort(members.begin(), members.end(),
              [](const Member& a, const Member& b) { return key_before(a.key, b.key); });
    return write_members(out, members.data(), members.size());
  }

  static constexpr size_t kFewMembers = 8;

  // The member `index` as the line has it: its key in quotes, the colon
  // and its value.
  std::string_view member_text(uint32_t index) const {
    const CompactNode& node = tape_[index];
    const char* const begin = node.key.data() - 1;
    return std::string_view(begin, static_cast<size_t>(node.text.data() + node.text.size() - begin));
  }

  // Writes the member `index` and its key, without a rewriter.
  bool write_member(std::string& out, uint32_t index) {
    if (tape_[index].in_order) {
      out += member_text(index);
      return true;
    }
    // A key needs no escape either.
    out += '"';
    out += tape_[index].key;
    out += "\":";
    return write(out, index);
  }

  // Writes an object of the members `sorted` (by key).
  bool write_members(std::string& out, const Member* sorted, size_t count) {
    out += '{';
    for (size_t i = 0; i < count; ++i) {
      const Member member = sorted[i];
      if (i + 1 < count && sorted[i + 1].key == member.key) return false;
      if (i > 0) out += ',';
      if (rewriter_ == nullptr) {
        if (!write_member(out, member.index)) return false;
      } else if (!rewriter_->may_change(member_text(member.index))) {
        if (!CompactSortedWriter(tape_, nullptr).write_member(out, member.index)) return false;
      } else if (append_member_head(out, rewriter_, member.key, tape_[member.index].text == "null")) {
        if (!write(out, member.index)) return false;
      }
    }
    out += '}';
    return true;
  }

  const std::vector<CompactNode>& tape_;
  const CompactRewriter* rewriter_;
};

}  // namespace kmi
