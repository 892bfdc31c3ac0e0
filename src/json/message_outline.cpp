// read_message_outline: what the traffic record keeps of a message, and
// the line's value written with members sorted, from the one-pass reader's
// tape or from the simdjson DOM.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/compact_reader.hpp"
#include "json/compact_sorted_writer.hpp"
#include "json/message_elements.hpp"
#include "json/protocol.hpp"
#include "json/simdjson_line.hpp"

namespace kmi {
namespace {

// Writes elements compactly in the order a JsonValue keeps them: object
// members sorted by key bytes, a repeated key keeping its last value. The
// members of the objects being written wait in one stack that lives as long
// as the thread, so writing allocates nothing once it has grown.
class SortedWriter {
 public:
  explicit SortedWriter(const CompactRewriter* rewriter) : rewriter_(rewriter) {}

  void write(std::string& out, Element element) {
    switch (element.type()) {
      case ElementType::ARRAY: {
        out += '[';
        bool first = true;
        for (Element child : array_of(element)) {
          if (!first) out += ',';
          first = false;
          write(out, child);
        }
        out += ']';
        return;
      }
      case ElementType::OBJECT:
        write_object(out, element);
        return;
      case ElementType::STRING:
        // The parser checked its UTF-8.
        append_string_value(out, rewriter_, element.get_string().value_unsafe());
        return;
      case ElementType::NULL_VALUE:
      case ElementType::BOOL:
      case ElementType::INT64:
      case ElementType::UINT64:
      case ElementType::DOUBLE:
        append_compact(out, to_value(element));  // no allocation for these
        return;
    }
  }

 private:
  struct Member {
    std::string_view key;
    Element value;
    size_t order;
  };

  static std::vector<Member>& stack() {
    thread_local std::vector<Member> members;
    return members;
  }

  void write_object(std::string& out, Element element) {
    std::vector<Member>& members = stack();
    const size_t begin = members.size();
    size_t order = 0;
    for (const auto field : object_of(element)) members.push_back({field.key, field.value, order++});
    std::sort(members.begin() + static_cast<std::ptrdiff_t>(begin), members.end(),
              [](const Member& a, const Member& b) {
                return a.key < b.key || (a.key == b.key && a.order < b.order);
              });
    const size_t end = members.size();
    out += '{';
    bool first = true;
    for (size_t i = begin; i < end; ++i) {
      if (i + 1 < end && members[i + 1].key == members[i].key) continue;  // a later one wins
      // Copied: writing the value may grow the stack and move its members.
      const Member member = members[i];
      if (!first) out += ',';
      first = false;
      if (append_member_head(out, rewriter_, member.key, member.value.is_null())) {
        write(out, member.value);
      }
    }
    out += '}';
    members.resize(begin);
  }

  const CompactRewriter* rewriter_;
};

// read_message_outline on a line that CompactReader takes whole, under
// read_elements' rules. Declines (returns false, `out` as it was) every
// line it cannot judge to be a message in this form: those go to the
// parser, which also judges everything that is no message. The line is
// read once, into a tape that the writer and the outline use.
bool read_compact_outline(std::string_view line, const CompactRewriter* rewriter,
                          MessageOutline& outline, std::string& out) {
  if (line.empty() || line[0] != '{') return false;
  thread_local std::vector<CompactNode> tape;
  tape.clear();
  CompactReader reader(line);
  if (!reader.tape(1, tape) || !reader.at_end()) return false;
  // The message's members by name, as the index of their node (0: absent
  // or null).
  std::array<uint32_t, kFieldCount> fields;
  if (!tape_message_fields(tape, fields)) return false;
  const auto text_of = [&](Field field) { return tape[fields[field]].text; };
  std::string_view method;
  if (fields[kMethod] != 0 && !CompactReader::string_contents(text_of(kMethod), method)) return false;

  const size_t kept = out.size();
  std::string id;
  if (fields[kId] != 0 && !CompactSortedWriter(tape, nullptr).write(id, fields[kId])) return false;
  if (!CompactSortedWriter(tape, rewriter).write(out, 0)) {
    out.resize(kept);
    return false;
  }
  // With no key twice in any object, the first member of a name is its last.
  const auto member_of = [&](uint32_t object, std::string_view name) {
    std::optional<std::string_view> found;
    for (uint32_t child = tape[object].first; child != 0; child = tape[child].next) {
      if (tape[child].key == name) return std::optional<std::string_view>(tape[child].text);
    }
    return found;
  };
  outline.id = std::move(id);
  if (fields[kMethod] != 0) {
    outline.method = std::string(method);
  } else {
    outline.method.reset();
  }
  outline.has_result = fields[kResult] != 0;
  outline.has_error = fields[kError] != 0;
  outline.is_error_result =
      fields[kResult] != 0 && text_of(kResult)[0] == '{' && member_of(fields[kResult], "isError") == "true";
  outline.tool.clear();
  if (fields[kMethod] != 0 && method == "tools/call" && fields[kParams] != 0 && text_of(kParams)[0] == '{') {
    const std::optional<std::string_view> name = member_of(fields[kParams], "name");
    if (std::string_view text; name && CompactReader::string_contents(*name, text)) outline.tool.assign(text);
  }
  return true;
}

}  // namespace

bool read_message_outline(std::string_view line, const CompactRewriter* rewriter,
                          MessageOutline& outline, std::string& out) {
  // Most messages come in the one-pass reader's form; the parser reads the
  // rest, and judges every line that is no message.
  if (read_compact_outline(line, rewriter, outline, out)) return true;
  const ParsedLine parsed(line);
  MessageElements elements;
  if (!parsed.ok() || !read_elements(parsed.root(), elements)) return false;
  outline.id.clear();
  if (elements.id) SortedWriter(nullptr).write(outline.id, *elements.id);
  if (elements.method) {
    outline.method = std::string(*elements.method);
  } else {
    outline.method.reset();
  }
  outline.has_result = elements.result.has_value();
  outline.has_error = elements.error.has_value();
  outline.is_error_result = false;
  if (elements.result && elements.result->is_object()) {
    const std::optional<Element> flag = last_member(*elements.result, "isError");
    outline.is_error_result = flag && flag->is_bool() && flag->get_bool().value_unsafe();
  }
  outline.tool.clear();
  if (elements.method == "tools/call" && elements.params && elements.params->is_object()) {
    const std::optional<Element> name = last_member(*elements.params, "name");
    if (name && name->is_string()) outline.tool = std::string(name->get_string().value_unsafe());
  }
  SortedWriter(rewriter).write(out, parsed.root());
  return true;
}

}  // namespace kmi
