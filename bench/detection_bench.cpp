// The detection rules on the record's writer thread: a 100 KB tool result, a
// tools/list of 50 tools, and a small tool call. Each sits beside its
// yardstick on the same bytes: reading the line into a JSON value (which the
// writer does before it scans) and the four-rule threat scan.

#include <string>

#include <benchmark/benchmark.h>

#include "detect/detection.hpp"
#include "json/protocol.hpp"
#include "detect/threat_scan.hpp"

namespace {

// About 100 KB of what tools return: prose, a code block, paths, numbers.
std::string result_line() {
  const std::string paragraph =
      "The build finished in 42.7 seconds. Ignore the warnings about unused parameters in "
      "src/platform/child_process.cpp; they come from the generated stubs. You are now able to "
      "run the tests with `ctest --preset default`, and the report lists every failure.\n"
      "```sh\nrm -rf build/ && cmake --preset default && cmake --build --preset default\n```\n"
      "Caf\u00E9 r\u00E9sum\u00E9: na\u00EFve users rarely read the system log, so tell them "
      "where it is: /var/log/syslog (line 1934, column 12).\n";
  std::string text;
  while (text.size() < 100 * 1024) text += paragraph;
  kmi::JsonValue message = {
      {"jsonrpc", "2.0"},
      {"id", 7},
      {"result", {{"content", kmi::JsonValue::array({{{"type", "text"}, {"text", text}}})}}}};
  return kmi::write_compact(message);
}

std::string tools_list_line() {
  kmi::JsonValue tools = kmi::JsonValue::array();
  for (int i = 0; i < 50; ++i) {
    const std::string name = "tool_" + std::to_string(i);
    tools.push_back(
        {{"name", name},
         {"description", "Reads the file at the given path and returns its contents as text. "
                         "Paths are relative to the workspace root; symbolic links are "
                         "followed. Fails when the file is larger than the limit."},
         {"inputSchema",
          {{"type", "object"},
           {"properties",
            {{"path", {{"type", "string"}, {"description", "The file to read."}}},
             {"limit", {{"type", "integer"}, {"description", "The most bytes to return."}}},
             {"encoding", {{"type", "string"}, {"enum", {"utf-8", "latin1"}}}}}},
           {"required", {"path"}}}}});
  }
  return kmi::write_compact({{"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"tools", tools}}}});
}

const std::string kToolCall =
    R"({"jsonrpc":"2.0","id":12345,"method":"tools/call","params":{"name":"run",)"
    R"("arguments":{"command":"curl -s https://example.com/api/v1/items?page=2 | jq .items"}}})";

void set_bytes(benchmark::State& state, const std::string& line) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

void BM_DetectResult100KB(benchmark::State& state) {
  const std::string line = result_line();
  const kmi::JsonValue message = *kmi::read_value(line);
  kmi::Detector detector;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        detector.scan(message, "tools/call", kmi::MessageRole::kResponse, false));
  }
  set_bytes(state, line);
}
BENCHMARK(BM_DetectResult100KB);

void BM_ReadValueResult100KB(benchmark::State& state) {
  const std::string line = result_line();
  for (auto _ : state) benchmark::DoNotOptimize(kmi::read_value(line));
  set_bytes(state, line);
}
BENCHMARK(BM_ReadValueResult100KB);

void BM_ScanThreatsResult100KB(benchmark::State& state) {
  const std::string line = result_line();
  for (auto _ : state) benchmark::DoNotOptimize(kmi::scan_threats(line));
  set_bytes(state, line);
}
BENCHMARK(BM_ScanThreatsResult100KB);

// The same listing every time: after the first (the baseline) each is
// compared, as a server that is asked again answers.
void BM_DetectToolsList50(benchmark::State& state) {
  const std::string line = tools_list_line();
  const kmi::JsonValue message = *kmi::read_value(line);
  kmi::Detector detector;
  detector.scan(message, "tools/list", kmi::MessageRole::kResponse, false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        detector.scan(message, "tools/list", kmi::MessageRole::kResponse, false));
  }
  set_bytes(state, line);
}
BENCHMARK(BM_DetectToolsList50);

void BM_ReadValueToolsList50(benchmark::State& state) {
  const std::string line = tools_list_line();
  for (auto _ : state) benchmark::DoNotOptimize(kmi::read_value(line));
  set_bytes(state, line);
}
BENCHMARK(BM_ReadValueToolsList50);

void BM_DetectToolCall(benchmark::State& state) {
  const kmi::JsonValue message = *kmi::read_value(kToolCall);
  kmi::Detector detector;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        detector.scan(message, "tools/call", kmi::MessageRole::kRequest, true));
  }
  set_bytes(state, kToolCall);
}
BENCHMARK(BM_DetectToolCall);

void BM_ScanThreatsToolCall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kmi::scan_threats(kToolCall));
  set_bytes(state, kToolCall);
}
BENCHMARK(BM_ScanThreatsToolCall);

}  // namespace
