// The banner and dashboard texts, byte for byte, and the colour rules.

#include "mcp/console.hpp"

#include <fmt/format.h>

#include "commands/self_test.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.hpp"

namespace kmi {
namespace {

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Eighty characters, but 240 bytes, as "═" takes three bytes in UTF-8. Banner checks the byte
// count.
const std::string kRule = repeat("═", 80);

// The codes go into one escape in a fixed order: bold (1), dim (2), background, foreground. White
// on red in bold is thus 1;41;37. Parts left at their default write no code, and one reset closes
// the text.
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
    // Both calls append to an empty string; with colours off the same style must leave the bare
    // text, without even a reset.
    append_styled(out, "text", c.style, /*colours=*/true);
    EXPECT_EQ(out, c.expected);
    std::string plain;
    append_styled(plain, "text", c.style, /*colours=*/false);
    EXPECT_EQ(plain, "text");
  }
}

// The inputs are tried in order of rank. A force value other than "" or "0" turns colours on.
// Next, a non-empty no_color turns them off, then a clicolor of "0" does. Otherwise the terminal
// decides.
TEST(ConsoleTest, ColourRule) {
  using V = std::optional<std::string>;
  struct Case {
    V force, no_color, clicolor;
    bool tty;
    bool expected;
  };
  // Two rows are easy to misread. A force of "0" does not switch colours off, it merely does not
  // force them, so a terminal still gets them. A clicolor of "1" does not switch them on where
  // there is no terminal.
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
    // In the failure message "-" stands for an unset value, which keeps it apart from an empty
    // one.
    EXPECT_EQ(colours_wanted(c.force, c.no_color, c.clicolor, c.tty), c.expected)
        << c.force.value_or("-") << " " << c.no_color.value_or("-") << " " << c.clicolor.value_or("-")
        << " " << c.tty;
  }
}

// Without colours every text is its coloured form with the SGR escapes taken
// out, so the tables below give the coloured form alone and check both.
std::string without_escapes(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b') {
      // Jumps to the 'm' that ends the escape, and the loop's ++i then steps past it. This works
      // because SGR parameters are digits and semicolons, so the first 'm' is the end:
      // "\x1b[2mtext\x1b[0m" becomes "text".
      i = text.find('m', i);
      // An escape without an end drops the rest of the text. Without this stop, i would be npos
      // and ++i would wrap to 0, starting over for ever.
      if (i == std::string::npos) break;
      continue;
    }
    out += text[i];
  }
  return out;
}

// The sizes are in bytes, not characters: the title has 78 single-byte characters plus three bytes
// for "⚡", the tagline 81 single-byte ones. They guard the padding spaces in the literals, which
// an editor may strip unnoticed.
TEST(ConsoleTest, Banner) {
  const std::string title = "       ⚡ TORVENDAL KELMARION MCP INSPECTOR & AI AGENT PROTOCOL DEBUGGER        ";
  const std::string tagline = "          Sub-Millisecond Native Engine | Zero-Cloud | Real-Time Mitm Sniffer    ";
  EXPECT_EQ(kRule.size(), 240u);
  EXPECT_EQ(title.size(), 81u);
  EXPECT_EQ(tagline.size(), 81u);
  const std::string coloured = "\x1b[1;36m" + kRule + "\x1b[0m\n" +
                               "\x1b[1;36m" + title + "\x1b[0m\n" +
                               "\x1b[37m" + tagline + "\x1b[0m\n" +
                               "\x1b[1;36m" + kRule + "\x1b[0m\n";
  EXPECT_EQ(banner_text(true), coloured);
  EXPECT_EQ(banner_text(false), without_escapes(coloured));
  EXPECT_THAT(banner_text(false), testing::StartsWithPlainBanner());
}

const char kHeading1[] = "─── 📊 LIVE PROTOCOL TELEMETRY ───";
const char kHeading2[] = "─── 🔍 RECENT MCP FRAMES & TOOL CALLS ───";

// The ring as the self-test leaves it, with fixed timestamps in place of the
// clock's so that the text is known in full.
void fill_like_self_test(FrameRingBuffer& ring) {
  // The frame's number becomes the nanosecond part, padded to nine digits, so frame 9999 is
  // stamped 12.000009999. The five lines expected below can thus be traced back to their frames.
  for (uint64_t i = 0; i < kSelfTestFrames; ++i) {
    McpFrame frame = self_test_frame(i);
    frame.timestamp = fmt::format("2026-12-15T17:05:12.{:09}+00:00", i);
    ring.push(std::move(frame));
  }
}

// An alerted frame, then an error frame with two alerts: both badges, and the
// alerts line after each.
void fill_with_alerts(FrameRingBuffer& ring) {
  // Alerts alone do not make an error: this frame gets the RISK badge and leaves the error count
  // at 0.
  McpFrame risk;
  risk.id = "CALL-A";
  risk.timestamp = "2026-12-15T17:05:12.5+00:00";
  risk.method = "read_file";
  risk.latency_us = 0;
  risk.security_alerts = {"DIRECTORY_TRAVERSAL"};
  ring.push(std::move(risk));

  McpFrame error;
  error.id = "CALL-B";
  error.timestamp = "2026-12-15T17:05:13+00:00";
  error.method = "execute_command";
  // The largest 32-bit value. With the other frame's 0 the mean is 2147483647.5 µs, which the
  // dashboard shows as 2147483.647 ms.
  error.latency_us = 4294967295u;
  // An error outranks alerts in the choice of badge, so this frame shows ERROR, yet its alerts
  // line is still printed.
  error.is_error = true;
  error.security_alerts = {"UNAUTHORIZED_SHELL_INJECTION", "DESTRUCTIVE_FS_COMMAND"};
  ring.push(std::move(error));
}

// The coloured line of a frame with neither error nor alerts. Colours wrap the values, while the
// brackets, the parentheses and the unit stay plain.
std::string ok_line(const char* ts, const char* method, const char* latency) {
  return fmt::format("  \x1b[1;42;30m ✅ OK \x1b[0m [\x1b[2m{}\x1b[0m] \x1b[1;36m{}\x1b[0m (\x1b[94m{}\x1b[0m µs)\n",
                     ts, method, latency);
}

// Three states of the ring: empty, filled far beyond what is shown, and with both badges. Frames
// are listed newest first and at most five of them, while the total counts all 10,000 pushed.
TEST(DashboardTest, Texts) {
  struct Case {
    const char* name;
    void (*fill)(FrameRingBuffer&);
    std::string coloured;
  };
  const std::string counters_heading = std::string("\n\x1b[1;33m") + kHeading1 + "\x1b[0m\n";
  const std::string frames_heading = std::string("\n\x1b[1;33m") + kHeading2 + "\x1b[0m\n";
  const std::string closing_rule = "\x1b[1;36m" + kRule + "\x1b[0m\n";
  const Case cases[] = {
      {"fresh ring", [](FrameRingBuffer&) {},
       counters_heading +
           "  Total Interceptions: \x1b[1;32m0\x1b[0m  |  Errors: \x1b[1;31m0\x1b[0m  |  Avg Latency: 0.000 ms\n" +
           frames_heading +
           "  \x1b[2mNo MCP frames captured yet. Waiting for incoming agent traffic...\x1b[0m\n" +
           closing_rule},
      {"after the self-test", fill_like_self_test,
       counters_heading +
           "  Total Interceptions: \x1b[1;32m10000\x1b[0m  |  Errors: \x1b[1;31m1\x1b[0m  |  Avg Latency: 0.144 ms\n" +
           frames_heading +
           ok_line("2026-12-15T17:05:12.000009999+00:00", "write_file", "169") +
           ok_line("2026-12-15T17:05:12.000009998+00:00", "query_database", "168") +
           ok_line("2026-12-15T17:05:12.000009997+00:00", "execute_command", "167") +
           ok_line("2026-12-15T17:05:12.000009996+00:00", "read_file", "166") +
           ok_line("2026-12-15T17:05:12.000009995+00:00", "write_file", "165") + closing_rule},
      {"alerts", fill_with_alerts,
       counters_heading +
           "  Total Interceptions: \x1b[1;32m2\x1b[0m  |  Errors: \x1b[1;31m1\x1b[0m  |  Avg Latency: 2147483.647 ms\n" +
           frames_heading +
           "  \x1b[1;41;37m ❌ ERROR \x1b[0m [\x1b[2m2026-12-15T17:05:13+00:00\x1b[0m] "
           "\x1b[1;36mexecute_command\x1b[0m (\x1b[94m4294967295\x1b[0m µs)\n"
           "     └── Security Alerts: \x1b[1;31mUNAUTHORIZED_SHELL_INJECTION, DESTRUCTIVE_FS_COMMAND\x1b[0m\n"
           "  \x1b[1;43;30m ⚠️ RISK \x1b[0m [\x1b[2m2026-12-15T17:05:12.5+00:00\x1b[0m] "
           "\x1b[1;36mread_file\x1b[0m (\x1b[94m0\x1b[0m µs)\n"
           "     └── Security Alerts: \x1b[1;31mDIRECTORY_TRAVERSAL\x1b[0m\n" +
           closing_rule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new ring for each row, since the counters would otherwise carry over from the row before.
    FrameRingBuffer ring;
    c.fill(ring);
    EXPECT_EQ(dashboard_text(ring, true), c.coloured);
    EXPECT_EQ(dashboard_text(ring, false), without_escapes(c.coloured));
  }
}

// One plain text written out in full, so that the rule above is not the only
// witness of what a terminal without colours shows.
TEST(DashboardTest, AlertsPlainInFull) {
  FrameRingBuffer ring;
  fill_with_alerts(ring);
  // The three spaces before a badge are two of indent and one from the badge itself, whose
  // trailing space likewise doubles the gap before the bracket. With colours those inner spaces
  // are the badge's painted margin.
  EXPECT_EQ(dashboard_text(ring, false),
            std::string("\n") + kHeading1 + "\n" +
                "  Total Interceptions: 2  |  Errors: 1  |  Avg Latency: 2147483.647 ms\n"
                "\n" + kHeading2 + "\n" +
                "   ❌ ERROR  [2026-12-15T17:05:13+00:00] execute_command (4294967295 µs)\n"
                "     └── Security Alerts: UNAUTHORIZED_SHELL_INJECTION, DESTRUCTIVE_FS_COMMAND\n"
                "   ⚠️ RISK  [2026-12-15T17:05:12.5+00:00] read_file (0 µs)\n"
                "     └── Security Alerts: DIRECTORY_TRAVERSAL\n" +
                kRule + "\n");
}

// The micro sign (bytes C2 B5) and the Greek letter mu (CE BC) look alike on screen, so the test
// compares bytes. Retyping the unit on another keyboard could swap them unseen.
TEST(DashboardTest, MicroSignIsU00B5) {
  FrameRingBuffer ring;
  fill_with_alerts(ring);
  const std::string text = dashboard_text(ring, false);
  EXPECT_NE(text.find(" \xC2\xB5s)"), std::string::npos);
  EXPECT_EQ(text.find("\xCE\xBC"), std::string::npos);  // not Greek mu
}

}  // namespace
}  // namespace kmi
