#pragma once

// Internal to src/trace: the markup of the trace page's sections, which
// html_page.cpp places in order between the page's head and its data block.
// Each appends one section to `out`; text from the trace is escaped
// (html_escape.hpp) and names are cut as the page shows them
// (html_page_text.hpp). The timeline and the messages table are only
// frames here: the page's script draws and fills them from the data block
// (html_data_block.hpp).
//
// Pure functions; callable from any thread.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "trace/report_figures.hpp"
#include "trace/trace_page_data.hpp"

namespace kmi {

// The heading with the trace's name (`path`) and span, the total cards, the
// sessions' facts (command, peers, protocol) and the totals per direction.
void append_page_header(std::string& out, std::string_view path, const ReportFigures& figures,
                        const TracePageData& data);

// The timeline's frame: its canvases, controls and legend.
void append_page_timeline(std::string& out, const TracePageData& data);

// A table of latency figures, one row per method or tool (`column` names
// which), each with a histogram of its `bins`; `id` is the section's anchor.
void append_page_latency_table(std::string& out, std::string_view title, std::string_view column,
                               std::string_view id, const std::vector<LatencyRow>& rows,
                               const std::map<std::string, LatencyBins, std::less<>>& bins);

// The alerts and findings in record order, each linked to its message.
void append_page_findings(std::string& out, const ReportFigures& figures,
                          const TracePageData& data);

// The messages table's frame: its heading, filters and empty body.
void append_page_messages_frame(std::string& out, const TracePageData& data);

}  // namespace kmi
