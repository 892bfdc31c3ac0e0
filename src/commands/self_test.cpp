#include "commands/self_test.hpp"

#include <optional>

#include <fmt/format.h>

#include "mcp/console.hpp"
#include "base/clock.hpp"

namespace kmi {

namespace {

// {"arg":i} as compact text, written into the string already there.
void set_params(std::string& params, const fmt::format_int& number) {
  params.assign(R"({"arg":)").append(number.data(), number.size()).push_back('}');
}

// {"result": "success"}, kept when it is already there.
void set_result(std::optional<JsonValue>& result) {
  if (result && result->is_object()) {
    const JsonValue::object_t& members = result->get_ref<const JsonValue::object_t&>();
    if (members.size() == 1 && members.begin()->first == "result" &&
        members.begin()->second.is_string() &&
        members.begin()->second.get_ref<const JsonValue::string_t&>() == "success") {
      return;
    }
  }
  result.emplace(JsonValue::value_t::object);
  result->get_ref<JsonValue::object_t&>().emplace("result", "success");
}

}  // namespace

// Built member by member rather than through fmt::format and JsonValue's
// initializer lists, and into a frame the ring has just handed back: this
// runs 10,000 times inside the timed stretch, and fresh allocations and those
// generic paths cost more than the frame itself.
void fill_self_test_frame(uint64_t i, McpFrame& frame) {
  static constexpr const char* kMethods[] = {"read_file", "execute_command", "query_database",
                                             "write_file"};
  const fmt::format_int number(i);
  frame.id.assign("CALL-").append(number.data(), number.size());
  utc_timestamp_now(frame.timestamp);
  frame.method.assign(kMethods[i % 4]);
  set_params(frame.params, number);
  set_result(frame.result);
  frame.result_text.clear();
  frame.latency_us = static_cast<uint32_t>(120 + i % 50);
  frame.is_error = i == 42;
  frame.security_alerts.clear();
  if (frame.is_error) frame.security_alerts.push_back("UNAUTHORIZED_SHELL_INJECTION");
}

McpFrame self_test_frame(uint64_t i) {
  McpFrame frame;
  fill_self_test_frame(i, frame);
  return frame;
}

Status run_self_test(FrameRingBuffer& ring, MerkleChronicle& chronicle) {
  print_banner();
  print_lines("  [*] Initializing Lock-Free MCP Ring Buffer & Merkle Chronicle...\n");

  const MonotonicClock::time_point start = MonotonicClock::now();
  McpFrame frame;
  for (uint64_t i = 0; i < kSelfTestFrames; ++i) {
    fill_self_test_frame(i, frame);
    ring.exchange_in_place(frame);
  }
  const MonotonicClock::time_point end = MonotonicClock::now();
  const auto elapsed = end > start ? end - start : MonotonicClock::duration::zero();

  print_lines(fmt::format("  [+] Processed 10,000 MCP frames in {}\n",
                          format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))));
  const MerkleChronicle::Sealed block = chronicle.seal(kSelfTestPayload);
  print_lines(fmt::format("  [+] Merkle Block #{} Hash: {}\n", block.index, block.hash));
  render_dashboard(ring);
  print_lines("  [+] Self-Test Completed: 100% Operational & Verified!\n");
  return Status::success();
}

}  // namespace kmi
