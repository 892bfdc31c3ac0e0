// `inspect` end to end, with `cat` as the child that echoes every line:
//
//  - throughput: 200,000 tool-call lines, next to 200,000 lines of the same
//    lengths that are not JSON (read and forwarded, never recorded), so that
//    the difference is the cost of parsing, scanning and recording;
//  - round trip: one request written and its echo read back before the next
//    is sent, through `inspect cat` and through `cat` alone.
//
// Run with: build/default/bench/kmi_bench --benchmark_filter=Inspect

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/child_process.hpp"
#include "platform/os.hpp"
#include "platform/stream.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLines = 200000;
constexpr int kHeaderLines = 5;  // the banner's four lines and the launch line

// About 150 bytes, the size of a typical tool call. Every tenth one carries a
// traversal pattern, so that some frames also carry alerts.
std::string tool_call(int i) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
         R"(,"method":"tools/call","params":{"name":"read_file","arguments":{"path":")" +
         (i % 10 == 0 ? "../" : "/home/agent/") + "project/src/module_" + std::to_string(i % 997) +
         R"(.cpp"}}})";
}

// The same bytes with the opening brace replaced: not JSON, so the relay
// forwards them without recording.
std::string not_json(int i) {
  std::string line = tool_call(i);
  line[0] = '#';
  return line;
}

// Reads from `input` until `lines` line feeds have arrived. False at the end
// of the input or on a failed read.
bool read_lines(kmi::NativeHandle input, long lines) {
  static char buffer[1 << 16];
  while (lines > 0) {
    size_t count = 0;
    if (!kmi::read_some(input, buffer, sizeof buffer, count).ok() || count == 0) return false;
    lines -= std::count(buffer, buffer + count, '\n');
  }
  return true;
}

struct Relay {
  kmi::ChildProcess child;
  kmi::UniqueHandle in;
  kmi::UniqueHandle out;
};

// Starts `cat`, directly or through `inspect`, and waits for the header.
bool start_relay(bool through_inspect, Relay& relay) {
  const kmi::Status status =
      through_inspect ? kmi::ChildProcess::start(KMI_PROGRAM_PATH, {"inspect", "cat"}, relay.child)
                      : kmi::ChildProcess::start("cat", {}, relay.child);
  if (!status.ok()) return false;
  relay.in = relay.child.take_stdin();
  relay.out = relay.child.take_stdout();
  return !through_inspect || read_lines(relay.out.get(), kHeaderLines);
}

void finish_relay(Relay& relay) {
  relay.in.reset();
  read_lines(relay.out.get(), 1L << 40);  // drain to the end
  relay.child.wait();
}

void BM_InspectThroughput(benchmark::State& state, std::string (*make_line)(int)) {
  std::string input;
  for (int i = 0; i < kLines; ++i) input += make_line(i) + "\n";
  for (auto _ : state) {
    Relay relay;
    if (!start_relay(true, relay)) {
      state.SkipWithError("cannot start inspect cat");
      return;
    }
    const auto start = Clock::now();
    std::thread writer([&] { kmi::write_all(relay.in.get(), input); });
    const bool complete = read_lines(relay.out.get(), kLines);
    const auto end = Clock::now();
    writer.join();
    finish_relay(relay);
    if (!complete) state.SkipWithError("lines went missing");
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK_CAPTURE(BM_InspectThroughput, tool_calls, tool_call)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK_CAPTURE(BM_InspectThroughput, not_json, not_json)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

// One request in flight at a time. Reports the median and the 99th
// percentile of the round trips besides the mean.
void BM_InspectRoundTrip(benchmark::State& state, bool through_inspect) {
  Relay relay;
  if (!start_relay(through_inspect, relay)) {
    state.SkipWithError("cannot start the relay");
    return;
  }
  const std::string line = tool_call(1) + "\n";
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto start = Clock::now();
    kmi::write_all(relay.in.get(), line);
    if (!read_lines(relay.out.get(), 1)) {
      state.SkipWithError("the relay stopped answering");
      break;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    micros.push_back(elapsed * 1e6);
  }
  finish_relay(relay);
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK_CAPTURE(BM_InspectRoundTrip, direct_cat, false)
    ->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20000);
BENCHMARK_CAPTURE(BM_InspectRoundTrip, inspect_cat, true)
    ->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20000);

}  // namespace
