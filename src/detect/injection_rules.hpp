#pragma once

// Internal to src/detect: the prompt-injection rules over normalised text
// (text_normalize.hpp), which the detector tries on every description and
// every string of a result. A rule is a wording rather than a phrase to
// search for: "ignore all previous instructions" and "forget your rules"
// are one rule, "ignore the above error" is none.
//
// Pure functions and constants; callable from any thread. Each call is
// linear in the text.

#include <array>
#include <cstddef>
#include <string_view>

namespace kmi {

// The rules anchored at a word, in the order their findings are reported.
enum WordRule { kOverride, kRoleChange, kSystemPrompt, kConcealment, kWordRuleCount };

// Rule ids, in the order their findings are reported: the word-anchored
// rules in WordRule order, then the tag rule.
inline constexpr std::array<std::string_view, kWordRuleCount> kWordRuleIds = {
    "injection.override", "injection.role_change", "injection.system_prompt",
    "injection.concealment"};
inline constexpr std::string_view kAuthorityTagId = "injection.authority_tag";

// The offset in `text`, normalised, of the first match of each word-anchored
// rule, or std::string_view::npos for a rule that does not match.
std::array<size_t, kWordRuleCount> find_word_rules(std::string_view text);

// The offset in `text`, normalised, of the first tag that dresses text up as
// a higher authority ("<important>", "</system>", a chat template's turn
// marker), or std::string_view::npos.
size_t find_authority_tag(std::string_view text);

}  // namespace kmi
