#include "commands/mock_server.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "mcp/line_io.hpp"
#include "platform/os.hpp"
#include "platform/uuid.hpp"
#include "mcp/mock_answer.hpp"
#include "json/protocol.hpp"

namespace kmi {
namespace {

constexpr std::string_view kParseErrorResponse =
    R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";

// The answer to a line longer than kMaxLineBytes, which is never read whole.
constexpr std::string_view kOverLongResponse =
    R"({"error":{"code":-32600,"message":"Invalid Request: line longer than 16777216 bytes"},"id":null,"jsonrpc":"2.0"})";

// Answers collected before they must be written.
constexpr size_t kMaxPendingBytes = 64 * 1024;

// Microseconds from `start` to `end`, wrapping at 2^32; 0 unless `end` is
// later.
uint32_t elapsed_us(MonotonicClock::time_point start, MonotonicClock::time_point end) {
  if (end <= start) return 0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
  return static_cast<uint32_t>(static_cast<uint64_t>(us));
}

}  // namespace

Status serve_mock(NativeHandle input, NativeHandle output, FrameRingBuffer& ring,
                  size_t max_line) {
  LineBatchReader reader(input, max_line);
  LineWriter writer(output);
  MockResponder responder;
  Request request;  // refilled for every line
  std::vector<LineBatchReader::Piece> pieces;
  // The frame being filled. Each push hands back the frame it displaced,
  // which is filled again in turn, so that once the ring has gone round its
  // strings and trees are reused rather than allocated anew.
  McpFrame frame;
  // The answers to one read's lines. They go out before the next read, so a
  // peer never waits for an answer while the server waits for the peer; a
  // peer that sends many lines at once gets their answers in few writes.
  std::string pending;
  // Frames are stamped from the instant their answer was made, placed on
  // the wall clock read once per read: one clock reading per answer fewer.
  WallClockAnchor wall_clock;
  // The end of the input and a failed read both end the loop quietly, with
  // success.
  while (reader.next(pieces) == LineBatchReader::Result::kBatch) {
    wall_clock.set();
    for (const LineBatchReader::Piece& piece : pieces) {
      if (piece.over_long) {
        // Discarded as it comes; answered once, at its end.
        if (piece.ends_line) {
          pending += kOverLongResponse;
          pending += '\n';
        }
        continue;
      }
      const MonotonicClock::time_point start = MonotonicClock::now();
      if (!read_request(piece.text, kMaxFrameParamsBytes, mock_argument_key, request)) {
        pending += kParseErrorResponse;
      } else if (request.has_method && !request.has_id) {
        continue;  // a notification: never answered
      } else {
        const size_t answer_start = pending.size();
        responder.answer(request, pending, frame);
        const MonotonicClock::time_point end = MonotonicClock::now();
        frame.latency_us = elapsed_us(start, end);
        frame.id.assign("MOCK-");
        append_uuid_upper(frame.id);
        wall_clock.stamp(end, frame.timestamp);
        // The request's params text becomes the frame's; the frame's old
        // storage is filled by the next request.
        frame.params.swap(request.params);
        // The frame keeps the answer as it was written; recent() reads it
        // back into a tree for the rare reader.
        frame.result.reset();
        emptied_for_reuse(frame.result_text).append(pending, answer_start);
        frame.security_alerts.clear();
        ring.exchange_in_place(frame);
      }
      pending += '\n';
      if (pending.size() >= kMaxPendingBytes) {
        if (Status status = writer.write_lines(pending); !status.ok()) return status;
        pending.clear();
      }
    }
    if (Status status = writer.write_lines(pending); !status.ok()) return status;
    pending.clear();
    // A huge answer's storage is not kept for the rest of the run.
    if (pending.capacity() > 4 * kMaxPendingBytes) pending.shrink_to_fit();
  }
  return Status::success();
}

Status run_mock_server(std::shared_ptr<FrameRingBuffer> ring) {
  return serve_mock(standard_input(), standard_output(), *ring);
}

}  // namespace kmi
