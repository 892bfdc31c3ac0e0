#pragma once

// Reading a trace back in tests: each line of the file as a JSON value, and
// the rules of a record's findings.

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "json/protocol.hpp"
#include "support/run_program.hpp"

namespace kmi::testing {

// Every line of a trace's text, parsed; a line that is not JSON throws,
// failing the test that reads it.
inline std::vector<JsonValue> parse_trace_records(const std::string& text) {
  std::vector<JsonValue> records;
  for (const std::string& line : split_lines(text)) records.push_back(JsonValue::parse(line));
  return records;
}

// The same for the trace at `path`.
inline std::vector<JsonValue> read_trace_records(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return parse_trace_records(std::string{std::istreambuf_iterator<char>(in), {}});
}

// The rule of each finding of `record`, in order; empty without findings.
inline std::vector<std::string> finding_rules(const JsonValue& record) {
  std::vector<std::string> rules;
  if (record.contains("findings")) {
    for (const JsonValue& finding : record["findings"]) rules.push_back(finding["rule"]);
  }
  return rules;
}

}  // namespace kmi::testing
