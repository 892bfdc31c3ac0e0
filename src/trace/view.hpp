#pragma once

// `view`: the report on a trace file as it stands, or kept up to date as the
// file grows (`--follow`). Reading a record is record_fields.hpp, the
// sessions sessions.hpp, the figures trace_summary.hpp and the text
// report_text.hpp; this header gathers them for the commands that show a
// trace. run_view runs on the caller's thread.

#include <optional>
#include <string>

#include "base/clock.hpp"  // parse_utc_nanoseconds, which readers of records use
#include "base/status.hpp"
#include "trace/record_fields.hpp"
#include "trace/report_figures.hpp"
#include "trace/report_text.hpp"
#include "trace/sessions.hpp"
#include "trace/trace_line_reader.hpp"
#include "trace/trace_summary.hpp"

namespace kmi {

struct ViewOptions {
  std::string path;
  bool follow = false;
  std::optional<std::string> session;  // --session: a run id, or "last"
};

// `view FILE`: prints the report of the file as it stands, of every session
// together (listing them when there are several) or of the one chosen. With
// `follow`, keeps reading as the file grows until interrupted (Ctrl-C): on
// a terminal, redrawing the report on the alternate screen at most 4 times
// a second and restoring the screen at the end; otherwise printing
// follow_line for each record as it arrives. A file cut back or replaced
// while followed is read again from its beginning. Fails when the file
// cannot be opened or read, or holds no session by the chosen id.
Status run_view(const ViewOptions& options);

}  // namespace kmi
