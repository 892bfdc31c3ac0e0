#pragma once

// The mock server's answers: the response line to one request, written as
// text directly, and the same response as a tree for the frame that records
// it.
//
// The responder keeps, for each kind of answer, one response tree whose
// fixed parts are read from the very texts that the response lines are
// written from, so the recorded tree and the line written can never differ.
// Answering a request only changes the id and the text in one of those trees
// and copies it into the frame, reusing the storage that a recycled frame
// already holds; in the steady state nothing is allocated per request.
//
// A responder belongs to one thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.hpp"
#include "ring_buffer.hpp"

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

  // Makes `result` a copy of the response that answer() last wrote, as a
  // tree, reusing whatever storage `result` holds where the shapes agree.
  // Only valid after a call of answer().
  void copy_response(std::optional<JsonValue>& result) const;

 private:
  // A response tree and the members in it that change from request to
  // request (nullptr where there is none). The pointers stay valid: the
  // members of a tree that is never restructured do not move.
  struct Model {
    JsonValue tree;
    JsonValue* id = nullptr;
    JsonValue* text = nullptr;
  };

  Model initialize_;
  Model tools_list_;
  Model tool_text_;   // a tools/call result with its text
  Model tool_error_;  // the same with "isError": true
  Model not_found_;
  const Model* last_ = nullptr;
  // The fixed pieces of each canned text, escaped once.
  std::vector<std::string> escaped_heads_;
  std::vector<std::string> escaped_tails_;
};

}  // namespace kmi
