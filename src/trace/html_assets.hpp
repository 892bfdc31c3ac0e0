#pragma once

// The page's own style sheet and script, the same for every trace: the page
// writer places them inline and allows exactly these texts by their SHA-256
// in the page's Content-Security-Policy.
//
// The script reads the trace's data from the JSON block with the id "data"
// and builds the timeline, the messages table and the links from findings
// to messages. It places text from the trace with textContent and on canvas
// only, never as markup, a URL or an attribute that runs.
//
// Constants; usable from any thread.

#include <string_view>

namespace kmi {

extern const std::string_view kPageStyle;
extern const std::string_view kPageScript;

}  // namespace kmi
