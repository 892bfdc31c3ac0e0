/*
 * Turns listing answers into findings and names the entry a finding points at. Tool listings carry
 * state between calls: the caller keeps the pages gathered so far and the baseline, and must pass
 * the pages of one listing in order, since the last one triggers the comparison. Prompts and
 * resources are checked for repeats within a single call and leave no state behind. Findings
 * locate entries by a path such as "result.tools[3]", and the subject lookup parses that same form
 * back into a name.
 */
#include "detect/listing_rules.hpp"

#include <string>
#include <unordered_map>
#include <utility>

#include "detect/text_normalize.hpp"
#include "json/json_strings.hpp"

namespace kmi {
namespace {

std::string shadow_excerpt(std::string_view noun, std::string_view name, size_t count) {
  std::string out(noun);
  out += " \"";
  // The cut to 60 bytes comes before escaping, so the escaped name may come out longer.
  append_escaped(out, name.substr(0, 60));
  out += "\" listed ";
  out += std::to_string(count);
  out += " times in one listing";
  return out;
}

std::string change_excerpt(std::string_view tool, std::string_view what) {
  std::string out = "tool \"";
  append_escaped(out, tool.substr(0, 60));
  out += "\" ";
  out += what;
  return out;
}

}  // namespace

void check_tool_listing(const JsonValue& result, ToolBaseline& pages,
                        std::optional<ToolBaseline>& baseline, std::vector<Finding>& findings) {
  const auto tools = result.find("tools");
  // An answer without a tools array ends here, before the cursor is looked at: it neither
  // completes the listing nor clears the pages gathered so far.
  if (tools == result.end() || !tools->is_array()) return;
  for (size_t i = 0; i < tools->size(); ++i) {
    const JsonValue& tool = (*tools)[i];
    const auto name = tool.is_object() ? tool.find("name") : tool.end();
    if (!tool.is_object() || name == tool.end() || !name->is_string()) continue;
    const std::string& text = name->get_ref<const std::string&>();
    // A name already present keeps its first fingerprint, because try_emplace leaves an existing
    // entry alone; later ones queue up in its repeats, in listing order. The count reported is the
    // repeats plus that first one, so a second "add" makes one repeat and reads "listed 2 times".
    const auto [entry, added] = pages.try_emplace(text, fingerprint_tool(tool));
    if (added) continue;
    // Which of the two an agent calls is up to the agent: one can shadow
    // the other, and the pin keeps both.
    entry->second.repeats.push_back(fingerprint_tool(tool));
    std::string where = "result.tools";
    append_path_index(where, i);
    findings.push_back({"listing.shadowed", std::move(where),
                        shadow_excerpt("tool", text, entry->second.repeats.size() + 1)});
  }
  // A listing in pages is complete with the page that has no cursor.
  const auto cursor = result.find("nextCursor");
  // Only a string cursor keeps the listing open; a null or a number ends it just as a missing one
  // does.
  if (cursor != result.end() && cursor->is_string()) return;

  // Emptying the pages here lets the next listing start afresh; otherwise its tools would all be
  // taken for repeats of this one's.
  ToolBaseline listing = std::exchange(pages, {});
  if (!baseline) {
    baseline = std::move(listing);
    return;
  }
  for (const ToolChange& change : compare_tools(*baseline, listing)) {
    // The entry the change is about, when this page holds it.
    std::string where = "result.tools";
    // Counts the entries of this name met on this page, so entry 1 stops at the second. The null
    // default never equals a tool name, which passes over tools without one. With no match, as for
    // a tool that is gone, the path stays "result.tools".
    size_t seen = 0;
    for (size_t i = 0; i < tools->size(); ++i) {
      const JsonValue& tool = (*tools)[i];
      if (tool.is_object() && tool.value("name", JsonValue()) == change.tool &&
          seen++ == change.entry) {
        append_path_index(where, i);
        break;
      }
    }
    std::string tool = change.tool;
    // Entries count from zero but are shown from one: entry 1 reads "(entry 2)", and the first
    // gets no suffix.
    if (change.entry > 0) tool += " (entry " + std::to_string(change.entry + 1) + ")";
    switch (change.kind) {
      case ToolChangeKind::kAdded:
        findings.push_back({"rug_pull.tool_added", where, change_excerpt(tool, "added")});
        break;
      case ToolChangeKind::kRemoved:
        findings.push_back({"rug_pull.tool_removed", where, change_excerpt(tool, "removed")});
        break;
      case ToolChangeKind::kDescriptionChanged:
        findings.push_back({"rug_pull.description_changed", where + ".description",
                            change_excerpt(tool, "changed its description")});
        break;
      case ToolChangeKind::kSchemaChanged:
        findings.push_back({"rug_pull.schema_changed", where + ".inputSchema",
                            change_excerpt(tool, "changed its input schema")});
        break;
    }
  }
}

void check_repeated_entries(const JsonValue& entries, std::string_view field,
                            std::string_view noun, const std::string& path,
                            std::vector<Finding>& findings) {
  // The keys are views of the strings inside `entries`, which must stay unchanged while the map
  // lives.
  std::unordered_map<std::string_view, size_t> counts;
  for (size_t i = 0; i < entries.size(); ++i) {
    const JsonValue& entry = entries[i];
    const auto name = entry.is_object() ? entry.find(field) : entry.end();
    if (!entry.is_object() || name == entry.end() || !name->is_string()) continue;
    const std::string& text = name->get_ref<const std::string&>();
    // The count includes this entry, so a name listed three times gives two findings, saying 2 and
    // then 3.
    const size_t count = ++counts[text];
    if (count < 2) continue;
    std::string where = path;
    append_path_index(where, i);
    findings.push_back({"listing.shadowed", std::move(where), shadow_excerpt(noun, text, count)});
  }
}

std::string listing_subject(const JsonValue& message, std::string_view where) {
  struct Listing {
    std::string_view key;    // of the entries in the result
    std::string_view field;  // that names an entry
    std::string_view noun;
  };
  static constexpr Listing kListings[] = {{"tools", "name", "tool"},
                                          {"prompts", "name", "prompt"},
                                          {"resources", "uri", "resource"},
                                          {"resourceTemplates", "uriTemplate", "resource template"}};
  if (!where.starts_with("result.") || !message.is_object()) return {};
  const auto result = message.find("result");
  if (result == message.end() || !result->is_object()) return {};
  const std::string_view rest = where.substr(7);
  for (const Listing& listing : kListings) {
    // The bracket must follow the key directly, so a bare "result.tools" or a longer key that
    // merely begins alike does not match.
    if (!rest.starts_with(listing.key) || rest.substr(listing.key.size(), 1) != "[") continue;
    size_t index = 0;
    size_t at = listing.key.size() + 1;
    const size_t digits = at;
    // Nine digits at most keep the index from overflowing; a tenth is left where "]" is expected
    // and gives an empty subject. For "result.tools[12].description" the loop reads 1, then 12,
    // stops at "]", and whatever follows the bracket is ignored.
    while (at < rest.size() && rest[at] >= '0' && rest[at] <= '9' && at - digits < 9) {
      index = index * 10 + static_cast<size_t>(rest[at++] - '0');
    }
    if (at == digits || at >= rest.size() || rest[at] != ']') return {};
    const auto entries = result->find(listing.key);
    if (entries == result->end() || !entries->is_array() || index >= entries->size()) return {};
    const JsonValue& entry = (*entries)[index];
    const auto name = entry.is_object() ? entry.find(listing.field) : entry.end();
    if (!entry.is_object() || name == entry.end() || !name->is_string()) return {};
    std::string subject(listing.noun);
    subject += " \"";
    subject += name->get_ref<const std::string&>();
    subject += '"';
    return subject;
  }
  return {};
}

}  // namespace kmi
