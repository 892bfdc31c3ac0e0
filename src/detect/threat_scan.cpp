#include "detect/threat_scan.hpp"

#include <array>
#include <cstdint>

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
constexpr unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// The byte pairs at offsets 0 and 1 of every pattern, with bit 0x20 set in
// each byte: that maps upper-case letters to lower case (and a few other
// bytes onto pattern bytes, which the full comparison then turns away).
// Every pattern is at least three bytes long, so each occurrence holds one
// of its two pairs at an even position of the line: the scan looks up only
// the pairs at even positions, and compares patterns only where one hits.
struct PairTable {
  std::array<uint8_t, 65536 / 8> bits{};
  static constexpr unsigned pair_at(unsigned char first, unsigned char second) {
    return static_cast<unsigned>(first | 0x20) | static_cast<unsigned>(second | 0x20) << 8;
  }
  constexpr void add(char first, char second) {
    const unsigned pair =
        pair_at(static_cast<unsigned char>(first), static_cast<unsigned char>(second));
    bits[pair >> 3] = static_cast<uint8_t>(bits[pair >> 3] | 1u << (pair & 7));
  }
  constexpr PairTable() {
    for (const ThreatRule& rule : kRules) {
      for (std::string_view pattern : rule.patterns) {
        if (pattern.empty()) continue;
        // A shorter pattern would stop the build here rather than go unseen.
        if (pattern.size() < 3) throw "a pattern needs three bytes";
        add(pattern[0], pattern[1]);
        add(pattern[1], pattern[2]);
      }
    }
  }
  bool holds(const unsigned char* at) const {
    const unsigned pair = pair_at(at[0], at[1]);
    return (bits[pair >> 3] >> (pair & 7) & 1u) != 0;
  }
};
constexpr PairTable kPairs;

// Whether `pattern` (lower case) occurs in `line` at `at`, case folded.
bool matches_at(std::string_view line, size_t at, std::string_view pattern) {
  if (line.size() - at < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (fold(static_cast<unsigned char>(line[at + i])) != static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// Marks in `hit` the rules with a pattern that starts at `at`.
void match_rules_at(std::string_view line, size_t at, unsigned& hit) {
  for (size_t i = 0; i < kRules.size(); ++i) {
    if ((hit & (1u << i)) != 0) continue;
    for (std::string_view pattern : kRules[i].patterns) {
      if (!pattern.empty() && matches_at(line, at, pattern)) {
        hit |= 1u << i;
        break;
      }
    }
  }
}

}  // namespace

std::vector<std::string> scan_threats(std::string_view line) {
  constexpr unsigned kAllRules = (1u << kRules.size()) - 1;
  const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
  unsigned hit = 0;
  for (size_t at = 0; at + 1 < line.size() && hit != kAllRules; at += 2) {
    if (!kPairs.holds(bytes + at)) continue;
    // The pair is a pattern's first or its second.
    match_rules_at(line, at, hit);
    if (at > 0) match_rules_at(line, at - 1, hit);
  }
  std::vector<std::string> alerts;
  for (size_t i = 0; i < kRules.size(); ++i) {
    if ((hit & (1u << i)) != 0) alerts.emplace_back(kRules[i].alert);
  }
  return alerts;
}

}  // namespace kmi
