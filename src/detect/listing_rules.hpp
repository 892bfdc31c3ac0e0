#pragma once

// The rules over listing answers, which the detector (detection.hpp) applies
// to the result of a tools/list, prompts/list, resources/list or
// resources/templates/list answer:
//   listing.shadowed  an entry named like an earlier one of the same listing
//                     (a tools/list in pages is one listing)
//   rug_pull.*        a complete tools/list against the session's baseline
//                     (rug_pull.hpp)
// and, for a reader of the findings, what the entry a finding is in is.
//
// Free functions that change only what they are given; callable from any
// thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detect/detection.hpp"
#include "detect/rug_pull.hpp"
#include "json/protocol.hpp"

namespace kmi {

// One page of a tools/list answer, its `result`: each tool joins `pages`,
// the listing so far, and one whose name is there already is a
// listing.shadowed finding. The page without a "nextCursor" completes the
// listing, which becomes the `baseline` when there is none yet and is
// otherwise compared against it, each difference a rug_pull.* finding.
void check_tool_listing(const JsonValue& result, ToolBaseline& pages,
                        std::optional<ToolBaseline>& baseline, std::vector<Finding>& findings);

// A prompt or resource listed twice in one answer: each entry of `entries`
// (the array at `path`) whose `field` names an earlier entry is a
// listing.shadowed finding, which calls the entry a `noun`.
void check_repeated_entries(const JsonValue& entries, std::string_view field,
                            std::string_view noun, const std::string& path,
                            std::vector<Finding>& findings);

// For a finding at `where` in an entry of a listing answer (`message`):
// what the entry is, as `tool "add"`, `prompt "p"`, `resource "file:///a"`
// or `resource template "x"`, from its name (its URI for resources), so that
// a reader need not count entries. Empty for any other place. The name is
// as the server sent it: escape it for a screen.
std::string listing_subject(const JsonValue& message, std::string_view where);

}  // namespace kmi
