#pragma once

// Internal to src/trace: the trace page's data block, the one JSON document
// (in <script type="application/json" id="data">) from which the page's
// script draws the timeline and fills the messages table. Its members:
// "bars" (the requests of the timeline), "marks" (notifications and server
// requests), "density" (the strip of the whole run), "msgs" (the newest
// messages, each with its status and body), "notes" (the messages alerts and
// findings were found in, for those not in the table) and "names" (the
// names the others refer to by index). Every string is written by
// append_script_json_string (html_escape.hpp), so that the block cannot be
// closed from inside.
//
// Pure function; callable from any thread.

#include <string>

#include "trace/trace_page_data.hpp"

namespace kmi {

// Appends the data block's JSON text (without the <script> element) for
// `data`.
void append_page_data(std::string& out, const TracePageData& data);

}  // namespace kmi
