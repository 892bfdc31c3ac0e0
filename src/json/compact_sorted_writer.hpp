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
// are rebuilt; the rest is copied, or passed through the rewriter. Declines
// (returns false) an object holding a key twice, whose kept value the
// parser decides. An object already in order is copied or written as it
// stands; a few members are sorted on the writer's own stack.
class CompactSortedWriter {
 public:
  CompactSortedWriter(const std::vector<CompactNode>& tape, const CompactRewriter* rewriter)
      : tape_(tape), rewriter_(rewriter) {}

  // Writes the node `index` of the tape.
  bool write(std::string& out, uint32_t index) {
    const CompactNode& node = tape_[index];
    switch (node.text[0]) {
      case '{':
        return write_object(out, node);
      case '[': {
        out += '[';
        for (uint32_t child = node.first; child != 0; child = tape_[child].next) {
          if (child != node.first) out += ',';
          if (!write(out, child)) return false;
        }
        out += ']';
        return true;
      }
      case '"':
        if (rewriter_ != nullptr) {
          append_string_value(out, rewriter_, node.text.substr(1, node.text.size() - 2));
        } else {
          out += node.text;  // needs no escape: printable ASCII, no quote or backslash
        }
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
      // Most objects a client writes are small and already in order: a
      // flat one is then the writer's text as it stands, and any other is
      // written in its own order, without sorting.
      bool ascending = true;
      bool flat = true;
      std::string_view previous;
      for (uint32_t child = node.first; child != 0 && ascending; child = tape_[child].next) {
        const CompactNode& value = tape_[child];
        if (child != node.first && !(previous < value.key)) ascending = false;
        previous = value.key;
        if (value.text[0] == '{' || value.text[0] == '[') flat = false;
      }
      if (ascending && flat) {
        out += node.text;
        return true;
      }
      if (ascending) {
        out += '{';
        for (uint32_t child = node.first; child != 0; child = tape_[child].next) {
          if (child != node.first) out += ',';
          out += '"';
          out += tape_[child].key;
          out += "\":";
          if (!write(out, child)) return false;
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
        for (; j > 0 && member.key < few[j - 1].key; --j) few[j] = few[j - 1];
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
              [](const Member& a, const Member& b) { return a.key < b.key; });
    return write_members(out, members.data(), members.size());
  }

  static constexpr size_t kFewMembers = 8;

  // Writes an object of the members `sorted` (by key).
  bool write_members(std::string& out, const Member* sorted, size_t count) {
    out += '{';
    for (size_t i = 0; i < count; ++i) {
      const Member member = sorted[i];
      if (i + 1 < count && sorted[i + 1].key == member.key) return false;
      if (i > 0) out += ',';
      if (rewriter_ == nullptr) {
        // A key needs no escape either.
        out += '"';
        out += member.key;
        out += "\":";
        if (!write(out, member.index)) return false;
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
