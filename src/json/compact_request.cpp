// CompactRequestReader: the parts of a request its match key is made of,
// from the one-pass reader's tape, with only params written anew.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/compact_reader.hpp"
#include "json/compact_sorted_writer.hpp"
#include "json/message_elements.hpp"
#include "json/protocol.hpp"

namespace kmi {

CompactRequestReader::CompactRequestReader() = default;
CompactRequestReader::~CompactRequestReader() = default;

bool CompactRequestReader::read(std::string_view line) {
  if (line.empty() || line[0] != '{') return false;
  std::vector<CompactNode>& tape = tape_;
  tape.clear();
  CompactReader reader(line);
  if (!reader.tape(1, tape) || !reader.at_end()) return false;
  // A "_meta" anywhere carries what the key leaves out (and a progress
  // token): such a request is read the full way.
  for (const CompactNode& node : tape) {
    if (node.key == "_meta") return false;
  }
  // The message's members by name, as the index of their node (0: absent
  // or null).
  std::array<uint32_t, kFieldCount> fields;
  if (!tape_message_fields(tape, fields)) return false;
  member_after_params_ = false;
  for (uint32_t child = tape[0].first; child != 0; child = tape[child].next) {
    if (tape[child].key > "params") member_after_params_ = true;
  }
  const auto text_of = [&](Field field) { return tape[fields[field]].text; };
  // A request has an id and a method, and neither a result nor an error.
  if (fields[kId] == 0 || fields[kMethod] == 0 || fields[kResult] != 0 || fields[kError] != 0)
    return false;
  if (!CompactReader::string_contents(text_of(kMethod), method_)) return false;
  // A scalar's text in this form is the writer's text of it.
  id_ = text_of(kId);
  if (id_[0] == '{' || id_[0] == '[') return false;
  tool_ = {};
  params_ = {};
  params_node_ = fields[kParams];
  if (params_node_ == 0) return true;
  params_ = tape[params_node_].text;
  if (method_ == "tools/call" && params_[0] == '{') {
    // The first "name" is the only one when params can be written (no key
    // twice in an object); when it cannot, the caller reads the line again.
    for (uint32_t child = tape[params_node_].first; child != 0; child = tape[child].next) {
      if (tape[child].key != "name") continue;
      if (std::string_view name; CompactReader::string_contents(tape[child].text, name)) tool_ = name;
      break;
    }
  }
  return true;
}

bool CompactRequestReader::write_params(const CompactRewriter* rewriter, std::string& out) const {
  if (params_node_ == 0) return true;
  const size_t kept = out.size();
  if (!CompactSortedWriter(tape_, rewriter).write(out, params_node_)) {
    out.resize(kept);
    return false;
  }
  return true;
}

}  // namespace kmi
