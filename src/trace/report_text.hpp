#pragma once

// The text report of a trace and the lines of the piped follow mode, laid
// out in columns by the width text takes on a terminal (CJK, emoji,
// combining marks).
//
// Nothing taken from the record reaches the terminal raw: every text from
// it passes through terminal_safe. Pure functions; callable from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "trace/record_fields.hpp"
#include "trace/report_figures.hpp"

namespace kmi {

// `text` for a terminal, as display_escaped (display_text.hpp) shows it:
// ill-formed UTF-8 replaced by U+FFFD, controls written "\n", "\r", "\t",
// "\0" or "\u{..}" (ESC as "\u{1b}"), and the characters that hide or
// reorder text escaped the same way.
std::string terminal_safe(std::string_view text);

// A latency as the report writes it: "250.00µs", "12.50ms", "7200.00s".
std::string duration_text(uint64_t microseconds);

// The text report of `figures`, each line ending in a line feed. `path`
// names the file in the heading.
std::string format_report(const ReportFigures& figures, std::string_view path, bool colours);

// One line for a record in the piped follow mode: time, run, direction,
// kind, method and tool, latency, error, alerts and the rules of its
// findings. A start record with a run gives the run's command line; one
// without (an older trace, one session to a file) gives nothing.
std::string follow_line(const RecordFields& record);

}  // namespace kmi
