#include "detect/line_screen.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "detect/exfil_shapes.hpp"
#include "detect/secret_scan.hpp"
#include "detect/threat_scan.hpp"

namespace kmi {

namespace {

// What a word found says: which full tests must run. A word of a secret
// calls for all three: a line that may hold one is read whole for its
// redaction anyway, and the screen stops there, as the secret test alone
// would.
constexpr unsigned kSecrets = 1;
constexpr unsigned kUploads = 2;
constexpr unsigned kThreats = 4;
constexpr unsigned kAll = 7;

struct Word {
  std::string_view text;
  unsigned finds = 0;
};

constexpr size_t count_words() {
  size_t n = std::size(kSecretCasedWords) + std::size(kSecretFoldedWords) + std::size(kUploadWords);
  for (const ThreatRule& rule : kThreatRules) {
    for (std::string_view pattern : rule.patterns) n += pattern.empty() ? 0 : 1;
  }
  return n;
}

// Every word of the three tests in one list.
constexpr std::array<Word, count_words()> kWords = [] {
  std::array<Word, count_words()> words{};
  size_t n = 0;
  for (std::string_view word : kSecretCasedWords) words[n++] = {word, kAll};
  for (std::string_view word : kSecretFoldedWords) words[n++] = {word, kAll};
  for (std::string_view word : kUploadWords) words[n++] = {word, kUploads};
  for (const ThreatRule& rule : kThreatRules) {
    for (std::string_view pattern : rule.patterns) {
      if (!pattern.empty()) words[n++] = {pattern, kThreats};
    }
  }
  return words;
}();
static_assert(kWords.size() <= 64, "a word's bit must fit a mask");

// A byte with its 0x20 bit set. Each test matches its words either exactly
// or with A-Z folded; comparing folded bytes here finds every one of those
// matches (and a few more, which only send the line to the full tests).
constexpr unsigned char fold(char c) { return static_cast<unsigned char>(c) | 0x20; }

// Where a pair stands in a word: its first two bytes, or its second and third.
constexpr unsigned kFirstPair = 1;
constexpr unsigned kSecondPair = 2;

// The bytes looked at in one step.
constexpr size_t kStep = 16;

// What a line's last bytes are padded with to a step of sixteen.
constexpr char kPadding = 0x01;

// The folded pairs at offsets 0 and 1, and 1 and 2, of every word; and for
// each folded byte, the words that begin with it. Every word is at least
// three bytes long, so each occurrence holds one of its two pairs at an even
// offset of the line: only the pairs there are looked up.
struct Tables {
  // For each folded pair: bit 0 when it is a word's first, bit 1 when a
  // word's second.
  std::array<uint8_t, 65536> pairs{};
  std::array<uint64_t, 256> starting{};
  // For each set of tests already called for, the words that call for more.
  std::array<uint64_t, kAll + 1> open{};
  static constexpr unsigned pair_at(char first, char second) {
    return fold(first) | static_cast<unsigned>(fold(second)) << 8;
  }
  constexpr void add_pair(char first, char second, unsigned place) {
    const unsigned pair = pair_at(first, second);
    pairs[pair] = static_cast<uint8_t>(pairs[pair] | place);
  }
  constexpr Tables() {
    for (size_t i = 0; i < kWords.size(); ++i) {
      const std::string_view word = kWords[i].text;
      // A shorter word would stop the build here rather than go unseen.
      if (word.size() < 3) throw "a word needs three bytes";
      for (char c : word) {
        // The padding of a line's last bytes must not be one of a word's.
        if (fold(c) == fold(kPadding)) throw "a word may not hold the padding";
      }
      add_pair(word[0], word[1], kFirstPair);
      add_pair(word[1], word[2], kSecondPair);
      starting[fold(word[0])] |= uint64_t{1} << i;
      for (unsigned found = 0; found <= kAll; ++found) {
        if ((kWords[i].finds & ~found) != 0) open[found] |= uint64_t{1} << i;
      }
    }
  }
  // The places the pair at `at` of `line` has in words.
  unsigned places(std::string_view line, size_t at) const {
    return at + 1 < line.size() ? pairs[pair_at(line[at], line[at + 1])] : 0u;
  }
};
constexpr Tables kTables;

// Adds to `found` what the words that start at `at` call for.
void words_at(std::string_view line, size_t at, unsigned& found) {
  for (uint64_t candidates = kTables.starting[fold(line[at])] & kTables.open[found]; candidates != 0;
       candidates &= candidates - 1) {
    const Word& word = kWords[static_cast<size_t>(std::countr_zero(candidates))];
    if ((word.finds & ~found) == 0 || line.size() - at < word.text.size()) continue;
    size_t i = 1;
    while (i < word.text.size() && fold(line[at + i]) == fold(word.text[i])) ++i;
    if (i == word.text.size()) found |= word.finds;
  }
}

// The pair at the even offset `at` is a word's first or its second; a word
// is looked for where the pair beside it is a word's too.
void words_around(std::string_view line, size_t at, unsigned& found) {
  const unsigned here = kTables.places(line, at);
  if ((here & kSecondPair) != 0 && at > 0 && (kTables.places(line, at - 1) & kFirstPair) != 0) {
    words_at(line, at - 1, found);
  }
  if ((here & kFirstPair) != 0 && (kTables.places(line, at + 1) & kSecondPair) != 0) {
    words_at(line, at, found);
  }
}

// A backslash calls for the secret test (an escape may spell a word), and
// so for all three; a single quote for the upload test (it may break a
// command's name up).
unsigned escapes(std::string_view line) {
  if (line.find('\\') != std::string_view::npos) return kAll;
  return line.find('\'') != std::string_view::npos ? kUploads : 0u;
}

// The pairs at the eight even offsets of the sixteen bytes at `block` that
// are a word's, as bits. The eight look-ups are joined in one test before
// any bit is made: nearly every step has none.
unsigned pair_hits(const char* block) {
  const auto places = [block](unsigned pair) {
    return static_cast<unsigned>(kTables.pairs[Tables::pair_at(block[2 * pair], block[2 * pair + 1])]);
  };
  const unsigned p0 = places(0), p1 = places(1), p2 = places(2), p3 = places(3);
  const unsigned p4 = places(4), p5 = places(5), p6 = places(6), p7 = places(7);
  if ((p0 | p1 | p2 | p3 | p4 | p5 | p6 | p7) == 0) return 0;
  return static_cast<unsigned>(p0 != 0) | static_cast<unsigned>(p1 != 0) << 1 |
         static_cast<unsigned>(p2 != 0) << 2 | static_cast<unsigned>(p3 != 0) << 3 |
         static_cast<unsigned>(p4 != 0) << 4 | static_cast<unsigned>(p5 != 0) << 5 |
         static_cast<unsigned>(p6 != 0) << 6 | static_cast<unsigned>(p7 != 0) << 7;
}

// `found` with what the sixteen bytes at `block`, at offset `at` of `line`,
// call for.
unsigned screen_block(std::string_view line, const char* block, size_t at, unsigned found) {
  for (unsigned hits = pair_hits(block); hits != 0; hits &= hits - 1) {
    words_around(line, at + 2 * static_cast<size_t>(std::countr_zero(hits)), found);
  }
  return found;
}

}  // namespace

LineScreen screen_line(std::string_view line) {
  // Two searches of the line, each many bytes at a step.
  unsigned found = escapes(line);
  // Sixteen bytes a step: nearly every step of a line holds no pair of a
  // word, and goes on after eight look-ups and one test.
  size_t at = 0;
  for (; at + kStep <= line.size() && found != kAll; at += kStep) {
    found = screen_block(line, line.data() + at, at, found);
  }
  if (at < line.size() && found != kAll) {
    // The rest, padded with a byte that no word holds once folded, so
    // that no pair which runs into the padding is a word's.
    char block[kStep];
    std::memset(block, kPadding, sizeof block);
    std::memcpy(block, line.data() + at, line.size() - at);
    found = screen_block(line, block, at, found);
  }
  return {(found & kSecrets) != 0, (found & kUploads) != 0, (found & kThreats) != 0};
}

}  // namespace kmi
