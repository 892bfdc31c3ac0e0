// view's record reader over any file contents: no crash, and every line
// that is not blank is counted exactly once, as a record, a malformed line or
// a line of unknown shape. The report is built too, and the follow line of
// every record.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "trace/view.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool blank(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view contents(reinterpret_cast<const char*>(data), size);
  kmi::TraceSummary summary;
  uint64_t counted_lines = 0;
  while (!contents.empty()) {
    const size_t end = contents.find('\n');
    const std::string_view line = contents.substr(0, end);
    contents = end == std::string_view::npos ? std::string_view() : contents.substr(end + 1);
    summary.add_line(line);
    if (!blank(line)) ++counted_lines;
    if (std::optional<kmi::RecordFields> record = kmi::parse_record(line)) kmi::follow_line(*record);
  }
  check(summary.records() + summary.malformed() + summary.unknown() == counted_lines);
  summary.report("fuzz.jsonl", false);
  summary.report("fuzz.jsonl", true);
  return 0;
}
