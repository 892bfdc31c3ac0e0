#include "commands/inspect_relay.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "base/batch_helper.hpp"
#include "base/clock.hpp"
#include "detect/threat_scan.hpp"
#include "json/protocol.hpp"
#include "mcp/line_io.hpp"
#include "platform/stream.hpp"

namespace kmi {

namespace {

constexpr std::string_view kLineFeed = "\n";

// The pieces of one batch of output, with neighbours that sit next to each
// other in memory joined, so that a batch of lines read at once mostly goes
// out as the one range it came in.
class Gather {
 public:
  void clear() { pieces_.clear(); }
  const std::vector<std::string_view>& pieces() const { return pieces_; }

  void add(std::string_view text) {
    if (text.empty()) return;
    if (!pieces_.empty() && pieces_.back().data() + pieces_.back().size() == text.data()) {
      pieces_.back() = std::string_view(pieces_.back().data(), pieces_.back().size() + text.size());
    } else {
      pieces_.push_back(text);
    }
  }

  // `text` and a line feed. A line read from a buffer is followed there by
  // its own line feed (or carriage return) or the string's terminating NUL,
  // so the byte after it can be looked at; the line feed is used in place
  // when it is one.
  void add_line(std::string_view text) {
    if (text.data() != nullptr && text.data()[text.size()] == '\n') {
      add(std::string_view(text.data(), text.size() + 1));
    } else {
      add(text);
      add(kLineFeed);
    }
  }

 private:
  std::vector<std::string_view> pieces_;
};

// What the record keeps of a line longer than kMaxLineBytes: its start and
// how much was left out, in the frames' "…[truncated N bytes]" form.
class OverLongLine {
 public:
  static constexpr size_t kKeptBytes = 4096;

  void add(std::string_view piece) {
    const size_t room = kKeptBytes - std::min(kKeptBytes, kept_.size());
    kept_.append(piece.substr(0, room));
    total_ += piece.size();
  }

  // The line's whole length so far.
  uint64_t total() const { return total_; }

  // The text for the record; resets for the next over-long line.
  std::string finish() {
    std::string text = std::move(kept_);
    text += "\xE2\x80\xA6[truncated " + std::to_string(total_ - text.size()) + " bytes]";
    kept_.clear();
    total_ = 0;
    return text;
  }

 private:
  std::string kept_;
  uint64_t total_ = 0;
};

// A read of at least this many lines is shared with a helper thread: below
// it, waking the helper costs more than it saves.
constexpr size_t kSplitBatchLines = 32;

// Whether `line` may be a message: after white space (and a byte order
// mark, in case the parser skips one) comes '{', or '[' for the positional
// form the reader also takes. A line that is neither, a log line or any
// other text a peer prints, is passed on without being read, even when it
// mentions "tools/call".
bool may_be_message(std::string_view line) {
  if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  const size_t first = line.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && (line[first] == '{' || line[first] == '[');
}

// Reads a tool call into `frame`, all but the time (see
// PreparedToolCalls::push_all).
bool prepare_tool_call(std::string_view line, McpFrame& frame) {
  if (!may_be_message(line)) return false;
  // The method of a tools/call request holds the bytes "tools/call" unless a
  // character of it is escaped, which needs a backslash. A line with neither
  // cannot be one and is not parsed: most of what passes is not a tool call.
  if (line.find("tools/call") == std::string_view::npos &&
      line.find('\\') == std::string_view::npos) {
    return false;
  }
  // A line that is not UTF-8 is passed on, but it is no message: the
  // reader checks that as it parses.
  // The name, the params and the alerts are read straight into the frame's
  // own strings, which keep their storage from call to call.
  if (!read_tool_call(line, kMaxFrameParamsBytes, frame.method, frame.params)) return false;
  scan_threats(line, frame.security_alerts);
  frame.is_error = !frame.security_alerts.empty();
  // The time is kept raw and the UUID left to the ring to draw when the
  // frame is first read; the ring's readers get their text
  // (FrameRingBuffer::recent), so that recording does as little as it can.
  frame.id.assign("CALL-");
  frame.timestamp.clear();
  frame.unwritten.emplace();
  frame.result.reset();
  frame.result_text.clear();
  frame.latency_us = 0;  // requests are not paired with responses
  return true;
}

// The time of the tool calls of one read. They arrived together, so the
// clock is read once for all of them, as the first is recorded.
class ReadTime {
 public:
  void clear() { read_ = false; }

  UtcInstant instant() {
    if (!read_) {
      instant_ = utc_instant_now();
      read_ = true;
    }
    return instant_;
  }

 private:
  UtcInstant instant_;
  bool read_ = false;
};

// The task of one part of a read: the frames of the tool calls among the
// pieces [begin, end), in order, ready to be stamped and recorded. The first
// part's is run by the relay's thread alone; the second part's pieces are
// prepared in chunks that the helper and the relay's thread claim in turn,
// so that a helper that begins late still takes what is left, and the
// relay's thread, once done with its own part, never waits for more than
// the one chunk the helper is at. The frames are kept from batch to batch,
// each refilled with what the ring last handed back for it. They are held
// by pointer, so that recording them swaps pointers and leaves their
// contents in the cache of the thread that filled them.
class PreparedToolCalls {
 public:
  // Few enough lines that waiting for the helper to finish one is short,
  // enough that claiming one costs little beside preparing it.
  static constexpr size_t kChunkLines = 16;

  struct alignas(64) Chunk {  // a cache line of its own for each thread's writes
    std::vector<std::unique_ptr<McpFrame>> frames;
    size_t prepared = 0;
  };

  // Sets the pieces for the next batch. Not while a task runs.
  void reset(const LineBatchReader::Piece* begin, const LineBatchReader::Piece* end) {
    begin_ = begin;
    end_ = end;
    chunk_count_ = (static_cast<size_t>(end - begin) + kChunkLines - 1) / kChunkLines;
    if (chunks_.size() < chunk_count_) chunks_.resize(chunk_count_);
    next_.store(0, std::memory_order_relaxed);
  }

  // Prepares chunks until none is left unclaimed. Run by both threads; the
  // frames are complete once both have returned (see BatchHelper::finish).
  void operator()() { (void)run(); }

  // The same, returning how many chunks this call prepared.
  size_t run() {
    for (size_t taken = 0;; ++taken) {
      const size_t index = next_.fetch_add(1, std::memory_order_relaxed);
      if (index >= chunk_count_) return taken;
      Chunk& chunk = chunks_[index];
      chunk.prepared = 0;
      const LineBatchReader::Piece* piece = begin_ + index * kChunkLines;
      const LineBatchReader::Piece* last = std::min(piece + kChunkLines, end_);
      for (; piece != last; ++piece) {
        if (piece->over_long) continue;
        if (chunk.prepared == chunk.frames.size()) {
          chunk.frames.push_back(std::make_unique<McpFrame>());
        }
        if (prepare_tool_call(piece->text, *chunk.frames[chunk.prepared])) ++chunk.prepared;
      }
    }
  }

  size_t chunk_count() const { return chunk_count_; }

  // Stamps and records the prepared frames, in the order of their lines, a
  // chunk's with one claim; the ring hands back the frames they displaced
  // in their places.
  void push_all(FrameRingBuffer& ring, ReadTime& time) {
    for (size_t c = 0; c < chunk_count_; ++c) {
      Chunk& chunk = chunks_[c];
      if (chunk.prepared == 0) continue;
      const UtcInstant instant = time.instant();
      for (size_t i = 0; i < chunk.prepared; ++i) chunk.frames[i]->unwritten->time = instant;
      ring.exchange_in_place(chunk.frames.data(), chunk.prepared);
    }
  }

 private:
  const LineBatchReader::Piece* begin_ = nullptr;
  const LineBatchReader::Piece* end_ = nullptr;
  size_t chunk_count_ = 0;
  std::vector<Chunk> chunks_;
  std::atomic<size_t> next_{0};  // the next chunk to claim
};

// Whether to offer the next big read to the helper. Where the helper gets a
// core of its own it prepares most of each second part; on a machine whose
// cores are all busy it is woken for nothing, or begins a chunk and is
// preempted, and the relay's thread waits for it to be scheduled again. An
// offer that did not pay (the helper prepared less than a quarter, or the
// relay's thread waited for it longer than preparing a chunk takes) makes
// the next ones wait: the relay's thread then does a read's work alone and
// writes it at once, 1, 2, 4, ... up to 1,024 reads in a row, until an
// offer pays again.
class HelperPacing {
 public:
  static constexpr int kMostSkipped = 1024;
  static constexpr std::chrono::microseconds kLongestWait{20};

  bool offer_now() {
    if (skip_ == 0) return true;
    --skip_;
    return false;
  }

  void offered(size_t helper_chunks, size_t chunks, MonotonicClock::duration waited) {
    if (helper_chunks * 4 >= chunks && waited <= kLongestWait) {
      backoff_ = 1;
      return;
    }
    skip_ = backoff_;
    backoff_ = std::min(2 * backoff_, kMostSkipped);
  }

 private:
  int skip_ = 0;     // offers still to leave out
  int backoff_ = 1;  // how many the next offer that does not pay leaves out
};

// Why a relay loop ended.
enum class RelayEnd { kInputEnded, kStopped, kReadFailed, kWriteFailed };

// The loop both relays run: each read's complete lines are recorded (tool
// calls into `ring` when given, every line into `recorder` when given) and
// then written with one gathered write, before reading again. A failed
// write ends the loop unless `keep_reading_after_write_failure`, in which
// case reading and recording go on and nothing more is written.
RelayEnd relay_lines(NativeHandle input, NativeHandle output, StopSwitch* stop,
                     Direction direction, FrameRingBuffer* ring, Recorder* recorder,
                     bool keep_reading_after_write_failure, std::atomic<uint64_t>* waits) {
  LineBatchReader reader(input, kMaxLineBytes, stop);
  std::vector<LineBatchReader::Piece> pieces;
  // The output of the lines before `split`, and of those from it on.
  Gather out[2];
  OverLongLine over_long;
  LineBatch recorded;
  ReadTime read_time;
  // The tool calls of the lines before `split`, which this thread prepares
  // alone. A part's frames are all prepared before any is recorded: each
  // recording's atomic steps wait for the writes before them to land, and
  // they then find nothing left to wait for but the few of the one before.
  PreparedToolCalls first_part;
  // Declared after what its task reads, so that it is destroyed (and a task
  // still running is waited for) first.
  PreparedToolCalls second_part;
  BatchHelper helper;
  HelperPacing pacing;
  bool writing = true;
  // Writes one part; false when the loop must end.
  auto write_part = [&](const Gather& part) {
    if (!writing || part.pieces().empty()) return true;
    if (write_all(output, part.pieces()).ok()) return true;
    writing = false;
    return keep_reading_after_write_failure;
  };
  for (;;) {
    if (waits != nullptr) waits->fetch_add(1);
    const LineBatchReader::Result result = reader.next(pieces);
    if (waits != nullptr) waits->fetch_add(1);
    switch (result) {
      case LineBatchReader::Result::kBatch: break;
      case LineBatchReader::Result::kEnd: return RelayEnd::kInputEnded;
      case LineBatchReader::Result::kStopped: return RelayEnd::kStopped;
      case LineBatchReader::Result::kError: return RelayEnd::kReadFailed;
    }
    // Only the record needs the time; without one the clock is not read.
    const MonotonicClock::time_point arrival =
        recorder != nullptr ? MonotonicClock::now() : MonotonicClock::time_point();
    // A big read's tool calls from `split` on are offered to the helper
    // while this thread records the ones before. The first part is written
    // as soon as its frames are in; then this thread prepares what the
    // helper has not claimed of the second, records all of its frames after
    // those of the first, and writes it. So every tool call is recorded
    // before its line goes on, in the order of the lines.
    size_t split = pieces.size();
    bool offered = false;
    if (ring != nullptr && pieces.size() >= kSplitBatchLines && pacing.offer_now()) {
      // A little under half: this thread also writes the first part and
      // records the second part's frames.
      split = pieces.size() * 9 / 20;
      second_part.reset(pieces.data() + split, pieces.data() + pieces.size());
      offered = helper.offer(second_part);
    }
    if (ring != nullptr) first_part.reset(pieces.data(), pieces.data() + split);
    out[0].clear();
    out[1].clear();
    read_time.clear();
    if (ring != nullptr) {
      first_part();
      first_part.push_all(*ring, read_time);
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
      const LineBatchReader::Piece& piece = pieces[i];
      Gather& part = out[i < split ? 0 : 1];
      if (!piece.over_long) {
        if (recorder != nullptr) recorded.add(piece.text);
        part.add_line(piece.text);
        continue;
      }
      // Too long to hold: passed on as it comes, never parsed.
      part.add(piece.text);
      if (recorder != nullptr) over_long.add(piece.text);
      if (piece.ends_line) {
        part.add(kLineFeed);
        if (recorder != nullptr) {
          const uint64_t full_size = over_long.total();
          recorded.add(over_long.finish(), full_size);
        }
      }
    }
    // The record gets the read's lines in one go, before they are written
    // on; it waits here while its writer is a queue behind.
    if (recorder != nullptr) recorder->submit(direction, recorded, arrival);
    // On the way out, the helper's destructor takes its offer back.
    if (!write_part(out[0])) return RelayEnd::kWriteFailed;
    if (split < pieces.size()) {
      // This thread takes the chunks the helper has not; then waits for the
      // one the helper may still be at, or takes back an offer not begun.
      const size_t own = second_part.run();
      if (offered) {
        const MonotonicClock::time_point waiting = MonotonicClock::now();
        (void)helper.finish();
        pacing.offered(second_part.chunk_count() - own, second_part.chunk_count(),
                       MonotonicClock::now() - waiting);
      }
      second_part.push_all(*ring, read_time);
    }
    if (!write_part(out[1])) return RelayEnd::kWriteFailed;
  }
}

}  // namespace

bool record_tool_call(std::string_view line, FrameRingBuffer& ring) {
  McpFrame spare;
  return record_tool_call(line, ring, spare);
}

bool record_tool_call(std::string_view line, FrameRingBuffer& ring, McpFrame& spare) {
  if (!prepare_tool_call(line, spare)) return false;
  spare.unwritten->time = utc_instant_now();
  ring.exchange_in_place(spare);
  return true;
}

void relay_agent_to_child(NativeHandle input, UniqueHandle child_stdin,
                          std::shared_ptr<FrameRingBuffer> ring, Recorder* recorder,
                          StopSwitch* stop) {
  // A child that has closed its input or exited makes writes fail; the agent
  // is still read, and its tool calls still recorded, until it lets go or
  // the session ends.
  relay_lines(input, child_stdin.get(), stop, Direction::kToServer, ring.get(), recorder,
              /*keep_reading_after_write_failure=*/true, nullptr);
  // Leaving closes child_stdin, which the child sees as the end of its input,
  // and drops this relay's reference to the ring.
}

bool relay_child_to_agent(UniqueHandle child_stdout, NativeHandle output, Recorder* recorder,
                          StopSwitch* stop, std::atomic<uint64_t>* waits) {
  return relay_lines(child_stdout.get(), output, stop, Direction::kToAgent, nullptr, recorder,
                     /*keep_reading_after_write_failure=*/false, waits) != RelayEnd::kWriteFailed;
}

void relay_child_stderr(UniqueHandle child_stderr, NativeHandle output, Recorder& recorder,
                        StopSwitch* stop, std::atomic<uint64_t>* waits) {
  std::vector<char> buffer(LineBatchReader::kBufferSize);
  // The line not yet ended: its start, or, past kMaxLineBytes, what the
  // record keeps of it.
  std::string partial;
  OverLongLine over_long;
  bool too_long = false;
  LineBatch lines;
  bool writing = true;
  const auto add_to_line = [&](std::string_view piece) {
    if (!too_long && partial.size() + piece.size() > kMaxLineBytes) {
      too_long = true;
      over_long.add(partial);
      partial.clear();
    }
    if (too_long) {
      over_long.add(piece);
    } else {
      partial.append(piece);
    }
  };
  // The line ends; a carriage return before its line feed is no part of it.
  const auto end_line = [&](bool line_feed) {
    if (too_long) {
      const uint64_t full_size = over_long.total();
      lines.add(over_long.finish(), full_size);
      too_long = false;
      return;
    }
    std::string_view line = partial;
    if (line_feed && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.add(line);
    partial.clear();
  };
  for (;;) {
    size_t count = 0;
    if (waits != nullptr) waits->fetch_add(1);
    const ReadResult result =
        read_some_or_stop(child_stderr.get(), stop, buffer.data(), buffer.size(), count);
    if (waits != nullptr) waits->fetch_add(1);
    if (result != ReadResult::kData) break;
    const MonotonicClock::time_point arrival = MonotonicClock::now();
    const std::string_view data(buffer.data(), count);
    // Ours first, as it came: a progress text without a line feed shows at
    // once. Our own standard error going away must not stop the record.
    if (writing && !write_all(output, data).ok()) writing = false;
    for (size_t start = 0; start < data.size();) {
      const size_t end = data.find('\n', start);
      if (end == std::string_view::npos) {
        add_to_line(data.substr(start));
        break;
      }
      add_to_line(data.substr(start, end - start));
      end_line(/*line_feed=*/true);
      start = end + 1;
    }
    recorder.submit(Direction::kStderr, lines, arrival);
  }
  // A last line without a line feed is a line too.
  if (!partial.empty() || too_long) {
    end_line(/*line_feed=*/false);
    recorder.submit(Direction::kStderr, lines, MonotonicClock::now());
  }
}

}  // namespace kmi
