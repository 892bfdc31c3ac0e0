#pragma once

// The tool baseline that rug-pull detection compares against: for each tool a
// server lists, the SHA-256 of its description and of its input schema. The
// first complete `tools/list` answer of a session sets it, or a pin file
// written by an earlier session; a later listing that differs from it is a
// rug pull.
//
// Pure functions and plain values; callable from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/protocol.hpp"

namespace kmi {

struct ToolFingerprint {
  // SHA-256 (lower-case hex) of the description's UTF-8 text, or of the
  // empty text when there is none.
  std::string description_sha256;
  // SHA-256 of the compact text of "inputSchema", or of "null" when absent.
  std::string input_schema_sha256;
  // The entries after the first of a listing that names the tool more than
  // once (an agent may take any of them), in the listing's order.
  std::vector<ToolFingerprint> repeats;

  bool operator==(const ToolFingerprint&) const = default;
};

// Tool name to fingerprint, in name order.
using ToolBaseline = std::map<std::string, ToolFingerprint>;

// The fingerprint of one entry of a `tools/list` answer's "tools" array.
ToolFingerprint fingerprint_tool(const JsonValue& tool);

enum class ToolChangeKind { kAdded, kRemoved, kDescriptionChanged, kSchemaChanged };

struct ToolChange {
  std::string tool;
  ToolChangeKind kind;
  // Which of the entries of that name (0 for the first), for a tool listed
  // more than once.
  size_t entry = 0;
};

// How `now` differs from `baseline`, in tool-name order; a tool whose
// description and schema both changed gives two changes. The entries of a
// name listed more than once are compared one by one, in order: an entry
// beyond those of the other side is added or removed.
std::vector<ToolChange> compare_tools(const ToolBaseline& baseline, const ToolBaseline& now);

// The pin file's text: a small JSON document, one tool per line,
//   {"kelmarion_mcp_pin":1,"tools":{
//   "name":{"description_sha256":"...","input_schema_sha256":"..."},
//   ...}}
// ending in a line feed. A tool listed more than once has its later entries
// in "repeats":[{"description_sha256":"...","input_schema_sha256":"..."}].
std::string write_pin(const ToolBaseline& baseline);

// Reads a pin file's text back. On failure returns nothing and sets `error`
// to a one-line reason ("not a pin file: ...").
std::optional<ToolBaseline> read_pin(std::string_view text, std::string& error);

}  // namespace kmi
