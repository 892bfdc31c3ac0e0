#include "detect/rug_pull.hpp"

#include <algorithm>

#include "platform/sha256.hpp"

namespace kmi {
namespace {

constexpr std::string_view kFormatKey = "kelmarion_mcp_pin";
constexpr int kFormatVersion = 1;

bool is_sha256_hex(const JsonValue& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool has_digests(const JsonValue& print) {
  return print.is_object() && is_sha256_hex(print.value("description_sha256", JsonValue())) &&
         is_sha256_hex(print.value("input_schema_sha256", JsonValue()));
}

ToolFingerprint digests_of(const JsonValue& print) {
  return {print.at("description_sha256").get<std::string>(),
          print.at("input_schema_sha256").get<std::string>(),
          {}};
}

}  // namespace

ToolFingerprint fingerprint_tool(const JsonValue& tool) {
  std::string_view description;
  std::string schema = "null";
  if (tool.is_object()) {
    const auto d = tool.find("description");
    if (d != tool.end() && d->is_string()) description = d->get_ref<const std::string&>();
    const auto s = tool.find("inputSchema");
    // Keys are kept in order, so equal schemas always have equal texts.
    if (s != tool.end()) schema = write_compact(*s);
  }
  return {sha256_hex(description), sha256_hex(schema), {}};
}

namespace {

void compare_entry(const std::string& tool, size_t entry, const ToolFingerprint& before,
                   const ToolFingerprint& now, std::vector<ToolChange>& changes) {
  if (before.description_sha256 != now.description_sha256) {
    changes.push_back({tool, ToolChangeKind::kDescriptionChanged, entry});
  }
  if (before.input_schema_sha256 != now.input_schema_sha256) {
    changes.push_back({tool, ToolChangeKind::kSchemaChanged, entry});
  }
}

void append_digests(std::string& out, const ToolFingerprint& print) {
  out += "{\"description_sha256\":\"";
  out += print.description_sha256;
  out += "\",\"input_schema_sha256\":\"";
  out += print.input_schema_sha256;
  out += '"';
}

}  // namespace

std::vector<ToolChange> compare_tools(const ToolBaseline& baseline, const ToolBaseline& now) {
  std::vector<ToolChange> changes;
  auto b = baseline.begin();
  auto n = now.begin();
  while (b != baseline.end() || n != now.end()) {
    if (n == now.end() || (b != baseline.end() && b->first < n->first)) {
      changes.push_back({b->first, ToolChangeKind::kRemoved});
      ++b;
    } else if (b == baseline.end() || n->first < b->first) {
      changes.push_back({n->first, ToolChangeKind::kAdded});
      ++n;
    } else {
      compare_entry(n->first, 0, b->second, n->second, changes);
      const std::vector<ToolFingerprint>& before = b->second.repeats;
      const std::vector<ToolFingerprint>& after = n->second.repeats;
      for (size_t i = 0; i < std::max(before.size(), after.size()); ++i) {
        if (i >= after.size()) {
          changes.push_back({n->first, ToolChangeKind::kRemoved, i + 1});
        } else if (i >= before.size()) {
          changes.push_back({n->first, ToolChangeKind::kAdded, i + 1});
        } else {
          compare_entry(n->first, i + 1, before[i], after[i], changes);
        }
      }
      ++b;
      ++n;
    }
  }
  return changes;
}

std::string write_pin(const ToolBaseline& baseline) {
  std::string out = "{\"";
  out += kFormatKey;
  out += "\":1,\"tools\":{";
  bool first = true;
  for (const auto& [name, print] : baseline) {
    out += first ? "\n\"" : ",\n\"";
    first = false;
    append_json_escaped(out, name);
    out += "\":";
    append_digests(out, print);
    if (!print.repeats.empty()) {
      out += ",\"repeats\":[";
      for (size_t i = 0; i < print.repeats.size(); ++i) {
        if (i > 0) out += ',';
        append_digests(out, print.repeats[i]);
        out += '}';
      }
      out += ']';
    }
    out += '}';
  }
  out += "}}\n";
  return out;
}

std::optional<ToolBaseline> read_pin(std::string_view text, std::string& error) {
  // A pin file ends in a line feed, which the line reader does not take.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const std::optional<JsonValue> document = read_value(text);
  if (!document || !document->is_object()) {
    error = "not a pin file: not a JSON object";
    return std::nullopt;
  }
  const auto format = document->find(kFormatKey);
  if (format == document->end() || !format->is_number_integer() || *format != kFormatVersion) {
    error = "not a pin file: no \"kelmarion_mcp_pin\":1";
    return std::nullopt;
  }
  const auto tools = document->find("tools");
  if (tools == document->end() || !tools->is_object()) {
    error = "not a pin file: no \"tools\" object";
    return std::nullopt;
  }
  ToolBaseline baseline;
  for (const auto& [name, print] : tools->items()) {
    const auto repeats = print.is_object() ? print.find("repeats") : print.end();
    bool ok = has_digests(print) &&
              (repeats == print.end() || (repeats->is_array() && !repeats->empty()));
    if (ok && repeats != print.end()) {
      for (const JsonValue& entry : *repeats) ok = ok && has_digests(entry);
    }
    if (!ok) {
      error = "not a pin file: tool \"" + name + "\" lacks its two SHA-256 digests";
      return std::nullopt;
    }
    ToolFingerprint& kept = baseline[name] = digests_of(print);
    if (repeats != print.end()) {
      for (const JsonValue& entry : *repeats) kept.repeats.push_back(digests_of(entry));
    }
  }
  return baseline;
}

}  // namespace kmi
