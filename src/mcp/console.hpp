#pragma once

// Console output on standard output: styled text, the banner and the
// telemetry dashboard.
//
// Output goes straight to the file descriptor one whole line at a time, with
// no user-space buffer, so every line is out as soon as it is written, also
// when standard output is a pipe. A failed write is dropped: console output
// is informational, and nothing the program does depends on it. Callable from
// any thread, though lines from concurrent callers may interleave.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/ring_buffer.hpp"

namespace kmi {

// SGR codes of the colours and styles the console uses.
enum class Color : uint8_t {
  kDefault = 0,
  kBlack = 30,
  kRed = 31,
  kGreen = 32,
  kYellow = 33,
  kCyan = 36,
  kWhite = 37,
  kBrightBlue = 94,
};

enum class Background : uint8_t {
  kDefault = 0,
  kRed = 41,
  kGreen = 42,
  kYellow = 43,
};

struct TextStyle {
  Color foreground = Color::kDefault;
  Background background = Background::kDefault;
  bool bold = false;
  bool dimmed = false;
};

// Appends `text` in `style`. With `colours` on and a style that is not plain:
// one SGR escape (the style codes, then the background, then the foreground,
// joined by ";"), the text and the reset "\x1b[0m". Otherwise the text alone.
void append_styled(std::string& out, std::string_view text, TextStyle style, bool colours);

// The colour rule: on when CLICOLOR_FORCE is set, non-empty and not "0";
// otherwise off when NO_COLOR is set and non-empty, or CLICOLOR is "0";
// otherwise on exactly when standard output is a terminal.
bool colours_wanted(const std::optional<std::string>& clicolor_force,
                    const std::optional<std::string>& no_color,
                    const std::optional<std::string>& clicolor, bool stdout_is_terminal);

// The colour rule applied to this process; decided on the first call and
// fixed from then on.
bool console_colours();

// The four banner lines, each ending in a line feed.
std::string banner_text(bool colours);

// The dashboard for `ring` as it stands: counters, then up to five newest
// frames. Only reads the ring.
std::string dashboard_text(const FrameRingBuffer& ring, bool colours);

// Writes `text`, which must consist of whole lines, to standard output one
// line at a time.
void print_lines(std::string_view text);

// The four-line boxed title.
void print_banner();

// The counters of `ring` and its five newest frames. Only reads the ring.
void render_dashboard(const FrameRingBuffer& ring);

}  // namespace kmi
