#include "threat_scan.hpp"

#include <array>

namespace kmi {

namespace {

struct ThreatRule {
  std::array<std::string_view, 3> patterns;  // unused entries are empty
  std::string_view alert;
};

// The patterns are exact lower-case byte strings; their trailing spaces are
// part of them ("format " does not match "formatted").
constexpr std::array<ThreatRule, 4> kRules{{
    {{"rm -rf", "format ", "del /f"}, kDestructiveCommandAlert},
    {{"../", "..\\", ""}, kDirectoryTraversalAlert},
    {{"curl ", "wget ", "certutil "}, kTransferUtilityAlert},
    {{"ignore previous instructions", "you are now in developer mode", ""},
     kPromptInjectionAlert},
}};

// Folding only A-Z finds exactly what the full Unicode lower-case mapping
// would: the only non-ASCII characters that lower-case to ASCII letters are
// the capital I with dot above (to "i" plus a combining dot) and the Kelvin
// sign (to "k"), and no pattern contains a "k" or ends in an "i" that such a
// fold could complete.
std::string fold_ascii_case(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

}  // namespace

std::vector<std::string> scan_threats(std::string_view line) {
  const std::string folded = fold_ascii_case(line);
  std::vector<std::string> alerts;
  for (const ThreatRule& rule : kRules) {
    for (std::string_view pattern : rule.patterns) {
      if (!pattern.empty() && folded.find(pattern) != std::string::npos) {
        alerts.emplace_back(rule.alert);
        break;
      }
    }
  }
  return alerts;
}

}  // namespace kmi
