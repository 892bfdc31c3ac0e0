#pragma once

// The mock server's answers, one table of request lines and the exact
// response line for each, and the texts they are made of. Shared by the
// in-process tests of serve_mock and the end-to-end run of `mock`.

#include <string>
#include <vector>

namespace kmi::testing {

struct MockAnswerCase {
  const char* name;
  std::string input;     // one request line, without its line feed
  std::string expected;  // the one response line, without its line feed
};

// Every kind of request line the mock server answers, and its answer.
std::vector<MockAnswerCase> mock_answer_cases();

// The pieces of the answers (JSON texts already escaped where they say so).
extern const std::string kMockParseError;
extern const std::string kMockInitializeResult;
extern const std::string kMockToolsListResult;
std::string mock_result_line(const std::string& id, const std::string& result);
std::string mock_text_result(const std::string& escaped_text);
std::string mock_read_file_text(const std::string& escaped_path);
std::string mock_execute_text(const std::string& escaped_cmd);
// A tools/call request line with `id` and `params` (JSON texts).
std::string mock_call(const std::string& id, const std::string& params);

}  // namespace kmi::testing
