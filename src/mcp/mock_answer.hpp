#pragma once

// The mock server's answers: the response line to one request, written as
// text directly from canned pieces.
//
// The line written is also what the frame recording the request keeps as its
// result (McpFrame::result_text), so the two can never differ; no tree is
// built while serving. In the steady state nothing is allocated per request.
//
// A responder belongs to one thread.

#include <string>
#include <string_view>
#include <vector>

#include "json/protocol.hpp"
#include "mcp/ring_buffer.hpp"

namespace kmi {

// The member of a tools/call request's "arguments" that the answer to the
// tool `tool_name` inserts into its text ("path" for read_file, "cmd" for
// execute_command), or "" when it reads none. Made for read_request.
std::string_view mock_argument_key(std::string_view tool_name);

class MockResponder {
 public:
  MockResponder();
  MockResponder(const MockResponder&) = delete;
  MockResponder& operator=(const MockResponder&) = delete;

  // Appends the compact response to `request` to `out`, without a line
  // feed, and sets the label and the error flag of the frame that records
  // it (`method` and `is_error`; nothing else in `frame` is touched).
  void answer(const Request& request, std::string& out, McpFrame& frame);

 private:
  // The fixed pieces of each canned text, escaped once.
  std::vector<std::string> escaped_heads_;
  std::vector<std::string> escaped_tails_;
};

// `text` emptied for filling anew; a string grown past 64 KiB by a huge
// request or answer gives its storage back, so that a recycled frame does
// not keep it for the rest of the run.
std::string& emptied_for_reuse(std::string& text);

}  // namespace kmi
