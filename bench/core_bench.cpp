// The protocol core's hot paths: recording a frame, reading a line into a
// message, a value, a tool call or a request, writing compactly, reading the newest frames, taking a
// timestamp, and the self-test's whole 10,000-frame loop.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "commands/inspector.hpp"
#include "detect/threat_scan.hpp"
#include "mcp/mock_answer.hpp"
#include "commands/self_test.hpp"
#include "base/clock.hpp"
#include "json/protocol.hpp"
#include "mcp/ring_buffer.hpp"

namespace {

const std::string kToolCall =
    R"({"jsonrpc":"2.0","id":12345,"method":"tools/call","params":{"name":"read_file",)"
    R"("arguments":{"path":"/home/agent/project/src/main.cpp"}}})";

// push alone: a frame whose contents need no allocation, so that what is
// measured is the claim, the counters, the slot lock and the move.
void BM_RingPush(benchmark::State& state) {
  kmi::FrameRingBuffer ring;
  uint32_t n = 0;
  for (auto _ : state) {
    kmi::McpFrame frame;
    frame.id = "CALL-1";
    frame.method = "read_file";
    frame.latency_us = ++n;
    ring.push(std::move(frame));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RingPush);

// What the relay does for each tool call before its line goes on: reading
// it, the threat scan, its id and time, and recording it, over 1,024
// different lines of the relay benchmark's shape, the ring full.
void BM_RecordToolCall(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < 1024; ++i) {
    std::string name = std::to_string(1000000 + i);
    lines.push_back(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                    R"(,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"/home/agent/src/)" +
                    std::string(22 - name.size(), '0') + name + R"(.cpp"}}})");
  }
  kmi::FrameRingBuffer ring;
  kmi::McpFrame spare;
  for (const std::string& line : lines) kmi::record_tool_call(line, ring, spare);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kmi::record_tool_call(lines[i], ring, spare));
    i = (i + 1) & 1023;
  }
}
BENCHMARK(BM_RecordToolCall);

// The threat scan alone over a line of that shape.
void BM_ScanThreatsRelayLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kmi::scan_threats(kToolCall));
}
BENCHMARK(BM_ScanThreatsRelayLine);

// One step of the self-test: build synthetic frame i (timestamp, JSON values)
// and push it, in a ring that is already full.
void BM_SelfTestFramePush(benchmark::State& state) {
  kmi::FrameRingBuffer ring;
  uint64_t i = 0;
  for (auto _ : state) ring.push(kmi::self_test_frame(i++ % kmi::kSelfTestFrames));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelfTestFramePush);

// The self-test's timed loop exactly: 10,000 frames into a fresh ring.
void BM_SelfTestLoop(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto ring = std::make_unique<kmi::FrameRingBuffer>();
    state.ResumeTiming();
    kmi::McpFrame frame;
    for (uint64_t i = 0; i < kmi::kSelfTestFrames; ++i) {
      kmi::fill_self_test_frame(i, frame);
      ring->exchange_in_place(frame);
    }
    state.PauseTiming();
    ring.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kmi::kSelfTestFrames);
}
BENCHMARK(BM_SelfTestLoop)->Unit(benchmark::kMillisecond);

void BM_RingRecent(benchmark::State& state) {
  kmi::FrameRingBuffer ring;
  for (uint64_t i = 0; i < kmi::kSelfTestFrames; ++i) ring.push(kmi::self_test_frame(i));
  const auto count = static_cast<size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(ring.recent(count));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RingRecent)->Arg(5)->Arg(1024);

void BM_ReadMessage(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kmi::read_message(kToolCall));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kToolCall.size()));
}
BENCHMARK(BM_ReadMessage);

void BM_ReadValue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kmi::read_value(kToolCall));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kToolCall.size()));
}
BENCHMARK(BM_ReadValue);

// What the inspector builds of a tool call: its name and capped params text.
void BM_ReadToolCall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kmi::read_tool_call(kToolCall, kmi::kMaxFrameParamsBytes));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kToolCall.size()));
}
BENCHMARK(BM_ReadToolCall);

// What the mock server builds of a request: id, method, name, the argument and
// the params text.
void BM_ReadRequest(benchmark::State& state) {
  kmi::Request request;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        kmi::read_request(kToolCall, kmi::kMaxFrameParamsBytes, kmi::mock_argument_key, request));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kToolCall.size()));
}
BENCHMARK(BM_ReadRequest);

void BM_WriteCompact(benchmark::State& state) {
  const kmi::JsonValue value = *kmi::read_value(kToolCall);
  for (auto _ : state) benchmark::DoNotOptimize(kmi::write_compact(value));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteCompact);

void BM_UtcTimestampNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kmi::utc_timestamp_now());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UtcTimestampNow);

}  // namespace
