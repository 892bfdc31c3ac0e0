// Normalising text for matching, and the excerpts findings show.

#include "detect/text_normalize.hpp"

#include <gtest/gtest.h>

namespace kmi {
namespace {

std::string normalized(std::string_view text) {
  NormalizedText out;
  normalize_text(text, out);
  return out.text;
}

TEST(TextNormalizeTest, FoldsCollapsesAndDropsHiddenCharacters) {
  struct Case {
    const char* what;
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"ASCII capitals", "IgNoRe ME", "ignore me"},
      {"white space runs", "a  \t\n b\r\nc", "a b c"},
      {"Unicode spaces", "a\u00A0b\u2003c\u3000d", "a b c d"},
      {"Latin-1 capitals", "\u00C0\u00C9\u00CE\u00D6\u00DE", "\u00E0\u00E9\u00EE\u00F6\u00FE"},
      {"multiplication sign is no letter", "\u00D7", "\u00D7"},
      {"sharp s", "STRA\u00DFE", "strasse"},
      {"Latin Extended-A, first run", "\u0100\u0106\u0136", "\u0101\u0107\u0137"},
      {"Latin Extended-A, odd run", "\u0139\u013D\u0147", "\u013A\u013E\u0148"},
      {"Latin Extended-A, second even run", "\u014A\u0150\u0176", "\u014B\u0151\u0177"},
      {"Y with diaeresis", "\u0178", "\u00FF"},
      {"Z with accents", "\u0179\u017B\u017D", "\u017A\u017C\u017E"},
      {"capital I with dot", "\u0130GNORE", "ignore"},
      {"long s and Kelvin sign", "\u017Fystem \u212Aey", "system key"},
      {"small letters stay", "\u00E9\u0101\u0131", "\u00E9\u0101\u0131"},
      {"curly apostrophe", "don\u2019t", "don't"},
      {"zero-width space inside a word", "ign\u200Bore", "ignore"},
      {"word joiner and BOM inside", "a\u2060b\uFEFFc", "abc"},
      {"leading BOM", "\uFEFFabc", "abc"},
      {"bidi controls", "\u202Eabc\u202C\u2066d\u2069", "abcd"},
      {"tag characters", "x\U000E0041\U000E0042y", "xy"},
      {"CSI sequence", "a\x1b[1;31mb\x1b[0mc", "abc"},
      {"OSC sequence ended by BEL", "\x1b]0;title\x07z", "z"},
      {"OSC sequence ended by ST", "\x1b]8;;http://x\x1b\\link", "link"},
      {"escape sequence cut off", "a\x1b[12", "a"},
      {"two-byte escape", "a\x1b(Bb", "ab"},
      {"C0 controls and a lone CR", std::string_view("a\x01" "b\x7f\rc\0d", 8), "ab\x7f" "cd"},
      {"ill-formed byte copied through", "A\xff" "B", "a\xff" "b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalized(c.input), c.expected) << c.what;
  }
}

TEST(TextNormalizeTest, MapsEveryByteBackToTheOriginal) {
  NormalizedText out;
  normalize_text("A\u200B\u00C9  b", out);  // A, ZWSP (3 bytes), É (2 bytes), 2 spaces, b
  ASSERT_EQ(out.text, "a\u00E9 b");
  EXPECT_EQ(out.source, (std::vector<size_t>{0, 4, 4, 6, 8, 9}));
}

TEST(TextNormalizeTest, CountsHiddenCharactersByKind) {
  NormalizedText out;
  normalize_text("ok\x1b[2Jx\u200By\u200Cz\u202E\x02\U000E0068\U000E0069\U000E007F", out);
  auto count = [&](HiddenKind kind) { return out.hidden[static_cast<size_t>(kind)].count; };
  auto first = [&](HiddenKind kind) { return out.hidden[static_cast<size_t>(kind)].first; };
  EXPECT_EQ(count(HiddenKind::kEscapeSequence), 1u);
  EXPECT_EQ(first(HiddenKind::kEscapeSequence), 2u);
  EXPECT_EQ(count(HiddenKind::kZeroWidth), 2u);
  EXPECT_EQ(first(HiddenKind::kZeroWidth), 7u);
  EXPECT_EQ(count(HiddenKind::kBidiControl), 1u);
  EXPECT_EQ(count(HiddenKind::kControl), 1u);
  EXPECT_EQ(count(HiddenKind::kTagCharacter), 3u);
  EXPECT_EQ(out.tag_payload, "hi");  // the cancel tag spells nothing
  EXPECT_EQ(out.text, "okxyz");

  normalize_text("plain", out);  // the buffers are reused, the counts reset
  EXPECT_EQ(count(HiddenKind::kZeroWidth), 0u);
  EXPECT_EQ(out.tag_payload, "");
}

TEST(TextNormalizeTest, ExcerptsAreShortPrintableAndMaskSecrets) {
  const std::string long_text = std::string(200, 'a') + "NEEDLE" + std::string(200, 'b');
  const std::string cut = make_excerpt(long_text, 200, {});
  EXPECT_EQ(cut, "..." + std::string(24, 'a') + "NEEDLE" + std::string(50, 'b') + "...");

  EXPECT_EQ(make_excerpt("a\tb\nc\x1b[0m\u200Bd\U000E0041\u0085\xff", 0, {}),
            "a\\tb\\nc\\u{1b}[0m\\u{200b}d\\u{e0041}\\u{85}\xEF\xBF\xBD");

  // A secret is masked whole, even when the excerpt starts inside it.
  const std::string with_key = "key=AKIAIOSFODNN7EXAMPLE done";
  const SecretMatch key{4, 24, kAwsAccessKeySecret};
  EXPECT_EQ(make_excerpt(with_key, 0, {&key, 1}), "key=[REDACTED:aws_access_key] done");
  const std::string padded = std::string(40, 'x') + with_key;
  const SecretMatch shifted{44, 64, kAwsAccessKeySecret};
  const std::string inside = make_excerpt(padded, 60, {&shifted, 1});
  EXPECT_EQ(inside.find("AKIA"), std::string::npos);
  EXPECT_EQ(inside.find("EXAMPLE"), std::string::npos);
  EXPECT_NE(inside.find("[REDACTED:aws_access_key] done"), std::string::npos);

  // Multi-byte characters are never cut in half, even from an offset
  // inside one.
  std::string e_acute;
  for (int i = 0; i < 30; ++i) e_acute += "\u00E9";
  EXPECT_EQ(make_excerpt(std::string(60, 'x') + e_acute, 81, {}),
            "..." + std::string(13, 'x') + e_acute);
}

}  // namespace
}  // namespace kmi
