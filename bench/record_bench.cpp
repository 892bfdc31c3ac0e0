// The record's formatting on its own: lines submitted as a relay would
// submit them, with a queue large enough that none is dropped, then finish()
// takes over from the writer thread and formats the rest, writing to
// /dev/null. The time per line is the cost of one record, which bounds how
// fast `inspect --record` can go: the relays wait for the writer; the CPU
// column is the CPU time of all the process's threads.
//
// Run with: build/default/bench/kmi_bench --benchmark_filter=Record

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "detect/exfil_shapes.hpp"
#include "detect/line_screen.hpp"
#include "detect/redact.hpp"
#include "detect/threat_scan.hpp"
#include "trace/record.hpp"
#include "trace/record_scanner.hpp"

namespace {

std::string tool_call(int i) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
         R"(,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"/home/agent/src/)" +
         std::to_string(100000 + i) + R"(.cpp"}}})";
}

std::string secret_note(int i) {
  return R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"key AKIAIOSFODNN7EXAMPLE n)" +
         std::to_string(100000 + i) + R"("}})";
}

std::string tool_answer(int i) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
         R"(,"result":{"content":[{"type":"text","text":"int main() { return 0; }"}],"isError":false}})";
}

enum Shape { kToolCalls, kToolCallsEchoed, kSecretNotes, kCallsAndAnswers };

// range(0): the shape; range(1): redaction on; range(2): detection on.
void BM_RecordWriter(benchmark::State& state) {
  constexpr int kLines = 20000;
  constexpr int kBatch = 64;
  const auto shape = static_cast<Shape>(state.range(0));
  std::vector<std::pair<kmi::Direction, std::string>> lines;
  for (int i = 0; i < kLines; ++i) {
    switch (shape) {
      case kToolCalls:
        lines.emplace_back(kmi::Direction::kToServer, tool_call(i));
        break;
      case kToolCallsEchoed:
        lines.emplace_back(i % 2 ? kmi::Direction::kToAgent : kmi::Direction::kToServer, tool_call(i / 2));
        break;
      case kSecretNotes:
        lines.emplace_back(kmi::Direction::kToServer, secret_note(i));
        break;
      case kCallsAndAnswers:
        lines.emplace_back(i % 2 ? kmi::Direction::kToAgent : kmi::Direction::kToServer,
                           i % 2 ? tool_answer(i / 2) : tool_call(i / 2));
        break;
    }
  }
  for (auto _ : state) {
    kmi::RecorderOptions options;
    options.redact = state.range(1) != 0;
    options.queue_lines = 1 << 30;
    options.queue_bytes = size_t{1} << 40;
    options.argv = {"cat"};
    options.version = "bench";
    if (state.range(2) != 0) {
      std::unique_ptr<kmi::DetectionScanner> scanner;
      if (!kmi::DetectionScanner::open(std::nullopt, scanner).ok()) state.SkipWithError("scanner");
      options.scanner = std::move(scanner);
    }
    std::unique_ptr<kmi::Recorder> recorder;
    if (!kmi::Recorder::open("/dev/null", options, recorder).ok()) {
      state.SkipWithError("cannot open /dev/null");
      break;
    }
    kmi::LineBatch batch;
    const auto now = kmi::MonotonicClock::now();
    // Each window of kBatch lines goes in as one batch for each direction,
    // so that every line is recorded (the items counted) in either shape.
    for (int i = 0; i < kLines; i += kBatch) {
      for (const kmi::Direction direction : {kmi::Direction::kToServer, kmi::Direction::kToAgent}) {
        for (int j = i; j < i + kBatch && j < kLines; ++j) {
          if (lines[j].first == direction) batch.add(lines[j].second);
        }
        if (!batch.empty()) recorder->submit(direction, batch, now);
      }
    }
    const kmi::RecorderSummary summary = recorder->finish();
    if (summary.dropped != 0) state.SkipWithError("records were dropped");
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_RecordWriter)
    ->ArgNames({"shape", "redact", "detect"})
    ->Args({kToolCalls, 1, 1})
    ->Args({kToolCalls, 1, 0})
    ->Args({kToolCalls, 0, 0})
    ->Args({kToolCallsEchoed, 1, 1})
    ->Args({kSecretNotes, 1, 1})
    ->Args({kSecretNotes, 0, 1})
    ->Args({kCallsAndAnswers, 1, 1})
    ->Unit(benchmark::kMillisecond)
    // The CPU column counts every thread of the process (the writer, its
    // helper and the flusher), which on a shared machine says more about
    // the record's cost than the time it took.
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// What the record asks of each tool call before reading it, side by side:
// the secret test, the upload test and the threat scan in turn, and the one
// pass that rules all three out (or, for a notification holding a secret,
// the secret test alone, the only one it takes). range(0): 1 for the
// screen; range(1): 1 for the notifications.
void BM_RecordLineTests(benchmark::State& state) {
  const bool notes = state.range(1) == 1;
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) lines.push_back(notes ? secret_note(i) : tool_call(i));
  const bool screen = state.range(0) == 1;
  for (auto _ : state) {
    for (const std::string& line : lines) {
      if (screen) {
        benchmark::DoNotOptimize(kmi::screen_line(line));
      } else {
        benchmark::DoNotOptimize(kmi::may_need_redaction(line));
        if (notes) continue;
        benchmark::DoNotOptimize(kmi::json_may_hold_exfil_shape(line));
        benchmark::DoNotOptimize(kmi::scan_threats(line));
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_RecordLineTests)->ArgNames({"screen", "notes"})->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});

}  // namespace
