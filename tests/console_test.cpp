// The banner and dashboard texts, byte for byte, and the colour rules.

#include "console.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kmi {
namespace {

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string kRule = repeat("═", 80);

TEST(ConsoleTest, StyledTextOrdersCodes) {
  struct Case {
    TextStyle style;
    std::string expected;
  };
  const Case cases[] = {
      {{Color::kWhite, Background::kRed, true, false}, "\x1b[1;41;37mtext\x1b[0m"},
      {{Color::kBlack, Background::kYellow, true, true}, "\x1b[1;2;43;30mtext\x1b[0m"},
      {{Color::kDefault, Background::kDefault, false, true}, "\x1b[2mtext\x1b[0m"},
      {{Color::kBrightBlue, Background::kDefault, false, false}, "\x1b[94mtext\x1b[0m"},
      {{Color::kDefault, Background::kGreen, false, false}, "\x1b[42mtext\x1b[0m"},
      {{}, "text"},  // a plain style writes no escape at all
  };
  for (const Case& c : cases) {
    std::string out;
    append_styled(out, "text", c.style, /*colours=*/true);
    EXPECT_EQ(out, c.expected);
    std::string plain;
    append_styled(plain, "text", c.style, /*colours=*/false);
    EXPECT_EQ(plain, "text");
  }
}

TEST(ConsoleTest, ColourRule) {
  using V = std::optional<std::string>;
  struct Case {
    V force, no_color, clicolor;
    bool tty;
    bool expected;
  };
  const Case cases[] = {
      {{}, {}, {}, true, true},
      {{}, {}, {}, false, false},
      {"1", {}, {}, false, true},
      {"1", "1", "0", false, true},  // forcing wins over everything
      {"0", {}, {}, false, false},
      {"", {}, {}, false, false},
      {"0", {}, {}, true, true},
      {{}, "1", {}, true, false},
      {{}, "", {}, true, true},  // an empty NO_COLOR does not count
      {{}, {}, "0", true, false},
      {{}, {}, "1", false, false},
      {{}, {}, "", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(colours_wanted(c.force, c.no_color, c.clicolor, c.tty), c.expected)
        << c.force.value_or("-") << " " << c.no_color.value_or("-") << " " << c.clicolor.value_or("-")
        << " " << c.tty;
  }
}

TEST(ConsoleTest, BannerPlain) {
  const std::string title = "       ⚡ TORVENDAL KELMARION MCP INSPECTOR & AI AGENT PROTOCOL DEBUGGER        ";
  const std::string tagline = "          Sub-Millisecond Native Engine | Zero-Cloud | Real-Time Mitm Sniffer    ";
  EXPECT_EQ(kRule.size(), 240u);
  EXPECT_EQ(title.size(), 81u);
  EXPECT_EQ(tagline.size(), 81u);
  EXPECT_EQ(banner_text(false), kRule + "\n" + title + "\n" + tagline + "\n" + kRule + "\n");
}

TEST(ConsoleTest, BannerColoured) {
  const std::string expected =
      "\x1b[1;36m" + kRule + "\x1b[0m\n"
      "\x1b[1;36m       ⚡ TORVENDAL KELMARION MCP INSPECTOR & AI AGENT PROTOCOL DEBUGGER        \x1b[0m\n"
      "\x1b[37m          Sub-Millisecond Native Engine | Zero-Cloud | Real-Time Mitm Sniffer    \x1b[0m\n"
      "\x1b[1;36m" + kRule + "\x1b[0m\n";
  EXPECT_EQ(banner_text(true), expected);
}

}  // namespace
}  // namespace kmi
