#pragma once

// `view --html OUT TRACE`: a trace as one self-contained HTML page.
//
// The page needs nothing else: no network, no external script, style or
// font. It shows the run's header (server command, client and server from
// the handshake, span, totals), a timeline of the newest kPageBars requests
// over a density strip of the whole file, the report's latency figures per
// method and per tool (computed by the same code as the text report) with a
// histogram of each, the alerts and findings linked to their messages, and
// the newest kPageMessages messages in a table that can be filtered and
// expanded.
//
// What comes from the trace is only ever text on the page: in the markup it
// is escaped (html_escape.hpp), and everything the page's script shows comes
// from a JSON data block that it reads with JSON.parse and places with
// textContent. A Content-Security-Policy allows no network at all and only
// the page's own script and style, by their SHA-256.
//
// Called from the main thread.

#include <string>
#include <string_view>

#include "base/status.hpp"
#include "trace/trace_page_data.hpp"
#include "trace/view.hpp"

namespace kmi {

// The page of a trace whose report figures are `figures` and whose page
// data is `data`, both of the whole file. `path` names the trace in the
// heading.
std::string html_page(std::string_view path, const ReportFigures& figures,
                      const TracePageData& data);

// Reads the trace at `trace_path` and writes its page to `out_path`, or to
// standard output for "-". The page file is created only once the trace has
// been read, readable and writable by its owner alone (it holds what the
// trace holds). Fails when the trace cannot be read or the page cannot be
// written, and when both name the same path.
Status run_view_html(const std::string& trace_path, const std::string& out_path);

}  // namespace kmi
