#include "detect/line_screen.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/byte_mask.hpp"
#include "detect/exfil_shapes.hpp"
#include "detect/secret_scan.hpp"
#include "detect/threat_scan.hpp"

namespace kmi {

namespace {

// What a word found says: which full test must run.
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
  for (std::string_view word : kSecretCasedWords) words[n++] = {word, kSecrets};
  for (std::string_view word : kSecretFoldedWords) words[n++] = {word, kSecrets};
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

// What a line's last bytes are padded with to a step of sixteen.
constexpr char kPadding = 0x01;

// The folded pairs at offsets 0 and 1, and 1 and 2, of every word; and for
// each folded byte, the words that begin with it. Every word is at least
// three bytes long, so each occurrence holds one of its two pairs at an even
// offset of the line: only the pairs there are looked up.
struct Tables {
  std::array<uint8_t, 65536> pairs{};
  std::array<uint64_t, 256> starting{};
  // For each set of tests already called for, the words still worth a look.
  std::array<uint64_t, kAll + 1> open{};
  static constexpr unsigned pair_at(char first, char second) {
    return fold(first) | static_cast<unsigned>(fold(second)) << 8;
  }
  constexpr void add_pair(char first, char second) {
    const unsigned pair = pair_at(first, second);
    pairs[pair] = 1;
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
      add_pair(word[0], word[1]);
      add_pair(word[1], word[2]);
      starting[fold(word[0])] |= uint64_t{1} << i;
      for (unsigned found = 0; found <= kAll; ++found) {
        if ((kWords[i].finds & found) == 0) open[found] |= uint64_t{1} << i;
      }
    }
  }
  unsigned holds(unsigned pair) const { return pairs[pair]; }
};
constexpr Tables kTables;

// Adds to `found` what the words that start at `at` call for.
void words_at(std::string_view line, size_t at, unsigned& found) {
  for (uint64_t candidates = kTables.starting[fold(line[at])] & kTables.open[found]; candidates != 0;
       candidates &= candidates - 1) {
    const Word& word = kWords[static_cast<size_t>(std::countr_zero(candidates))];
    if ((word.finds & found) != 0 || line.size() - at < word.text.size()) continue;
    size_t i = 1;
    while (i < word.text.size() && fold(line[at + i]) == fold(word.text[i])) ++i;
    if (i == word.text.size()) found |= word.finds;
  }
}

// The pair at the even offset `at` is a word's first or its second.
void words_around(std::string_view line, size_t at, unsigned& found) {
  if (at > 0) words_at(line, at - 1, found);
  words_at(line, at, found);
}

// A backslash calls for the secret test (an escape may spell a word) and
// the upload test (which reads only lines without one); a single quote for
// the upload test (it may break a command's name up).
unsigned escapes(const char* block) {
  return (bytes_equal_mask(block, '\\') != 0 ? kSecrets | kUploads : 0u) |
         (bytes_equal_mask(block, '\'') != 0 ? kUploads : 0u);
}

// The pairs at the eight even offsets of the sixteen bytes at `block` that
// are a word's, as bits: folded eight bytes at a time, looked up together.
unsigned pair_hits(const char* block) {
  unsigned hits = 0;
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t halves[2];
    std::memcpy(halves, block, sizeof halves);
    for (unsigned half = 0; half < 2; ++half) {
      const uint64_t folded = halves[half] | 0x2020202020202020ULL;
      for (unsigned pair = 0; pair < 4; ++pair) {
        const auto bits = static_cast<unsigned>(folded >> (16 * pair) & 0xffff);
        hits |= kTables.holds(bits) << (4 * half + pair);
      }
    }
  } else {
    for (unsigned pair = 0; pair < 8; ++pair) {
      hits |= static_cast<unsigned>(kTables.holds(Tables::pair_at(block[2 * pair], block[2 * pair + 1])))
              << pair;
    }
  }
  return hits;
}

// What the sixteen bytes at `block`, at offset `at` of `line`, call for.
void screen_block(std::string_view line, const char* block, size_t at, unsigned& found) {
  found |= escapes(block);
  for (unsigned hits = pair_hits(block); hits != 0; hits &= hits - 1) {
    words_around(line, at + 2 * static_cast<size_t>(std::countr_zero(hits)), found);
  }
}

}  // namespace

LineScreen screen_line(std::string_view line) {
  unsigned found = 0;
  // Sixteen bytes a step: nearly every step of a line holds no escape and
  // no pair of a word, and goes on after two compares and eight look-ups.
  size_t at = 0;
  for (; at + kByteMaskWidth <= line.size() && found != kAll; at += kByteMaskWidth) {
    screen_block(line, line.data() + at, at, found);
  }
  if (at < line.size() && found != kAll) {
    // The rest, padded with a byte that no word holds once folded, so
    // that no pair which runs into the padding is a word's.
    char block[kByteMaskWidth];
    std::memset(block, kPadding, sizeof block);
    std::memcpy(block, line.data() + at, line.size() - at);
    screen_block(line, block, at, found);
  }
  return {(found & kSecrets) != 0, (found & kUploads) != 0, (found & kThreats) != 0};
}

}  // namespace kmi
