#include "detect/threat_scan.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

namespace kmi {

namespace {

constexpr const auto& kRules = kThreatRules;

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

// For each byte, the patterns that begin with it once case folded, as bits
// numbered 3 * rule + place in the rule. Most pairs that hit begin no
// pattern where they stand, and this turns them away in one look-up.
struct FirstBytes {
  std::array<uint16_t, 256> patterns{};
  constexpr FirstBytes() {
    for (unsigned c = 0; c < 256; ++c) {
      for (size_t rule = 0; rule < kRules.size(); ++rule) {
        for (size_t place = 0; place < 3; ++place) {
          const std::string_view pattern = kRules[rule].patterns[place];
          if (!pattern.empty() && fold(static_cast<unsigned char>(c)) ==
                                      static_cast<unsigned char>(pattern[0])) {
            patterns[c] = static_cast<uint16_t>(patterns[c] | 1u << (3 * rule + place));
          }
        }
      }
    }
  }
};
constexpr FirstBytes kFirstBytes;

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
  unsigned candidates = kFirstBytes.patterns[static_cast<unsigned char>(line[at])];
  while (candidates != 0) {
    const unsigned bit = static_cast<unsigned>(std::countr_zero(candidates));
    candidates &= candidates - 1;
    const unsigned rule = bit / 3;
    if ((hit & (1u << rule)) != 0) continue;
    if (matches_at(line, at, kRules[rule].patterns[bit % 3])) hit |= 1u << rule;
  }
}

// Looks for patterns around the even position `at`, whose pair hit.
void match_around(std::string_view line, size_t at, unsigned& hit) {
  // The pair is a pattern's first or its second.
  match_rules_at(line, at, hit);
  if (at > 0) match_rules_at(line, at - 1, hit);
}

// Every pattern holds a space or a dot, bytes that case folding leaves
// alone; an occurrence is found from the first of them it holds. For each
// pattern (numbered as in FirstBytes), where that byte first stands in it,
// and the patterns found from a space and from a dot.
struct Anchors {
  std::array<uint8_t, 3 * kRules.size()> offset{};
  unsigned from_space = 0;
  unsigned from_dot = 0;
  constexpr Anchors() {
    for (size_t rule = 0; rule < kRules.size(); ++rule) {
      for (size_t place = 0; place < 3; ++place) {
        const std::string_view pattern = kRules[rule].patterns[place];
        if (pattern.empty()) continue;
        const size_t space = pattern.find(' ');
        const size_t dot = pattern.find('.');
        // A pattern with neither would stop the build here rather than go unseen.
        if (space == std::string_view::npos && dot == std::string_view::npos) {
          throw "a pattern needs a space or a dot";
        }
        const size_t bit = 3 * rule + place;
        offset[bit] = static_cast<uint8_t>(std::min(space, dot));
        (space < dot ? from_space : from_dot) |= 1u << bit;
      }
    }
  }
};
constexpr Anchors kAnchors;

// The patterns of the rules in `hit`, as bits numbered as in FirstBytes.
constexpr unsigned patterns_of(unsigned hit) {
  unsigned patterns = 0;
  for (size_t rule = 0; rule < kRules.size(); ++rule) {
    if ((hit & (1u << rule)) != 0) patterns |= 7u << (3 * rule);
  }
  return patterns;
}

// Past this many spaces and dots in a line, the pair scan costs less than
// looking around each.
constexpr size_t kMostAnchors = 12;

constexpr unsigned kAllRules = (1u << kRules.size()) - 1;

// The rules hit, found by looking at each space and dot of the line: most
// lines have few. False when the line has more than kMostAnchors.
bool scan_from_anchors(std::string_view line, unsigned& hit) {
  size_t seen = 0;
  // The next space and the next dot, each found by memchr, which passes over
  // a line many bytes at a time.
  size_t space = line.find(' ');
  size_t dot = line.find('.');
  while (hit != kAllRules) {
    const size_t at = std::min(space, dot);
    if (at == std::string_view::npos) return true;
    if (++seen > kMostAnchors) return false;
    const bool is_space = at == space;
    if (is_space) {
      space = line.find(' ', at + 1);
    } else {
      dot = line.find('.', at + 1);
    }
    unsigned candidates =
        (is_space ? kAnchors.from_space : kAnchors.from_dot) & ~patterns_of(hit);
    while (candidates != 0) {
      const unsigned bit = static_cast<unsigned>(std::countr_zero(candidates));
      candidates &= candidates - 1;
      const size_t offset = kAnchors.offset[bit];
      if (offset > at) continue;
      const size_t start = at - offset;
      // Most candidates are turned away by the byte they would begin with.
      if ((kFirstBytes.patterns[static_cast<unsigned char>(line[start])] & (1u << bit)) == 0) continue;
      const unsigned rule = bit / 3;
      if ((hit & (1u << rule)) == 0 && matches_at(line, start, kRules[rule].patterns[bit % 3])) {
        hit |= 1u << rule;
      }
    }
  }
  return true;
}

// The rules hit, found by the pairs at even positions.
void scan_pairs(std::string_view line, unsigned& hit) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
  size_t at = 0;
  // Four pairs at a time: nearly every stretch of a line has no pair that
  // hits, and one test of the four costs less than four.
  for (; at + 8 <= line.size() && hit != kAllRules; at += 8) {
    if (!(kPairs.holds(bytes + at) | kPairs.holds(bytes + at + 2) | kPairs.holds(bytes + at + 4) |
          kPairs.holds(bytes + at + 6))) {
      continue;
    }
    for (size_t pair = at; pair < at + 8; pair += 2) {
      if (kPairs.holds(bytes + pair)) match_around(line, pair, hit);
    }
  }
  for (; at + 1 < line.size() && hit != kAllRules; at += 2) {
    if (kPairs.holds(bytes + at)) match_around(line, at, hit);
  }
}

}  // namespace

std::vector<std::string> scan_threats(std::string_view line) {
  std::vector<std::string> alerts;
  scan_threats(line, alerts);
  return alerts;
}

void scan_threats(std::string_view line, std::vector<std::string>& alerts) {
  unsigned hit = 0;
  // A line of prose has spaces everywhere; the pair scan then finds what
  // the anchors' scan would, the rules it has already found included.
  if (!scan_from_anchors(line, hit)) scan_pairs(line, hit);
  alerts.clear();
  for (size_t i = 0; i < kRules.size(); ++i) {
    if ((hit & (1u << i)) != 0) alerts.emplace_back(kRules[i].alert);
  }
}

}  // namespace kmi
