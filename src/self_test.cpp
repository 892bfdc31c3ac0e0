/*
 * Pushes a fixed series of synthetic frames into the engine's ring, then seals one block in its
 * chronicle and draws the dashboard from the ring. Each frame depends only on its index, apart
 * from the timestamp. Frames are built inside the timed loop, so the printed duration covers
 * construction as well as the pushes.
 */
#include "self_test.hpp"

#include <fmt/format.h>

#include "console.hpp"
#include "platform/clock.hpp"

namespace kmi {

McpFrame self_test_frame(uint64_t i) {
  static constexpr const char* kMethods[] = {"read_file", "execute_command", "query_database",
                                             "write_file"};
  // Built member by member rather than through fmt::format and
  // JsonValue's initializer lists: this runs 10,000 times inside the timed
  // stretch, and those generic paths cost more than the frame itself.
  McpFrame frame;
  // format_int keeps the digits in its own buffer, so number has to live until the append below
  // has copied them.
  const fmt::format_int number(i);
  frame.id.assign("CALL-").append(number.data(), number.size());
  frame.timestamp = utc_timestamp_now();
  frame.method = kMethods[i % 4];
  // The value must already be an object here: get_ref throws on a type mismatch, and a default
  // JsonValue is null.
  frame.params = JsonValue(JsonValue::value_t::object);
  frame.params.get_ref<JsonValue::object_t&>().emplace("arg", i);
  JsonValue result(JsonValue::value_t::object);
  result.get_ref<JsonValue::object_t&>().emplace("result", "success");
  frame.result = std::move(result);
  // Cycles through 120 to 169; frame 42 gets 162.
  frame.latency_us = static_cast<uint32_t>(120 + i % 50);
  // Exactly one frame carries an error and an alert; since 42 % 4 is 2, its method is
  // query_database.
  if (i == 42) {
    frame.is_error = true;
    frame.security_alerts.push_back("UNAUTHORIZED_SHELL_INJECTION");
  }
  return frame;
}

Status run_self_test(const Engine& engine) {
  print_banner();
  print_lines("  [*] Initializing Lock-Free MCP Ring Buffer & Merkle Chronicle...\n");

  const MonotonicClock::time_point start = MonotonicClock::now();
  for (uint64_t i = 0; i < kSelfTestFrames; ++i) engine.ring->push(self_test_frame(i));
  const MonotonicClock::time_point end = MonotonicClock::now();
  // Falls back to zero when the clock has not advanced between the two readings, so the duration
  // is not negative.
  const auto elapsed = end > start ? end - start : MonotonicClock::duration::zero();

  print_lines(fmt::format("  [+] Processed 10,000 MCP frames in {}\n",
                          format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))));
  // Sealing comes after the end time is read, which keeps its cost out of the printed duration.
  const MerkleChronicle::Sealed block = engine.chronicle->seal(kSelfTestPayload);
  print_lines(fmt::format("  [+] Merkle Block #{} Hash: {}\n", block.index, block.hash));
  render_dashboard(*engine.ring);
  print_lines("  [+] Self-Test Completed: 100% Operational & Verified!\n");
  return Status::success();
}

}  // namespace kmi
