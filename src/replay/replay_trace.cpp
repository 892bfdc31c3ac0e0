#include "replay/replay_trace.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "mcp/line_io.hpp"
#include "trace/view.hpp"

namespace kmi {
namespace {

constexpr size_t kReadChunk = 256 * 1024;

// The plural of a counted noun the simple way.
std::string counted(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Whether `line` holds "start" in quotes. Searched with a skip table, as
// the first pass looks at every line of the file: a search for its first
// byte, the quote, would stop at every string.
bool mentions_start(std::string_view line) {
  static const std::string_view kStart = "\"start\"";
  static const std::boyer_moore_horspool_searcher searcher(kStart.begin(), kStart.end());
  return std::search(line.begin(), line.end(), searcher) != line.end();
}

}  // namespace

Status ReplayTraceReader::open(const std::string& path, const std::string& session,
                               std::unique_ptr<ReplayTraceReader>& out) {
  std::unique_ptr<ReplayTraceReader> reader(new ReplayTraceReader());
  reader->path_ = path;
  if (Status status = reader->rewind(); !status.ok()) return status;
  // The first pass: the runs, in the order they started. Only a line that
  // mentions "start" can be a start record, and only those are read.
  for (;;) {
    std::string_view line;
    bool got = false;
    bool over_long = false;
    if (Status status = reader->next_line(line, got, over_long); !status.ok()) return status;
    if (!got) break;
    if (over_long || !mentions_start(line)) continue;
    RecordFields& record = reader->fields_;
    if (!parse_record_into(line, record, reader->scratch_) || record.known_kind != RecordKind::kStart)
      continue;
    std::string id = record.run;
    if (id.empty()) id = std::to_string(++reader->unnamed_starts_);
    // A run id seen twice (a file appended to by hand) keeps its first
    // start; the records of both are one run then.
    bool known = false;
    for (const TraceRun& existing : reader->runs_) known = known || existing.id == id;
    if (known) continue;
    TraceRun started;
    started.id = std::move(id);
    started.started = record.ts;
    if (const std::optional<JsonValue> transport = read_value_at(line, {"transport"});
        transport && transport->is_string()) {
      started.transport = transport->get<std::string>();
    }
    if (started.transport.empty()) started.transport = "stdio";
    started.argv = record.argv;
    reader->runs_.push_back(std::move(started));
  }
  if (reader->runs_.empty()) {
    return Status::invalid_input(path + ": not a trace: no start record (was it written by inspect --record?)");
  }
  if (session.empty() || session == "last") {
    reader->run_ = reader->runs_.back();
  } else {
    const TraceRun* chosen = nullptr;
    for (const TraceRun& existing : reader->runs_)
      if (existing.id == session) chosen = &existing;
    if (chosen == nullptr) {
      std::string known;
      for (const TraceRun& existing : reader->runs_) known += (known.empty() ? "" : ", ") + existing.id;
      return Status::invalid_input(path + ": no session '" + session + "' (the trace holds " + known + ")");
    }
    reader->run_ = *chosen;
  }
  if (Status status = reader->rewind(); !status.ok()) return status;
  out = std::move(reader);
  return Status::success();
}

Status ReplayTraceReader::rewind() {
  input_.reset();
  if (Status status = TraceInput::open(path_, input_); !status.ok()) return status;
  buffer_.clear();
  begin_ = 0;
  ended_ = false;
  unnamed_starts_ = 0;
  skips_ = TraceSkips();
  return Status::success();
}

Status ReplayTraceReader::next_line(std::string_view& line, bool& got, bool& over_long) {
  got = false;
  over_long = false;
  for (;;) {
    const size_t end = buffer_.find('\n', begin_);
    if (end != std::string::npos) {
      line = std::string_view(buffer_).substr(begin_, end - begin_);
      begin_ = end + 1;
      got = true;
      return Status::success();
    }
    if (ended_) {
      if (begin_ < buffer_.size()) {
        // The last line, without its line feed: still being written, or
        // cut short. It is read like any other; if it is cut, it is malformed.
        line = std::string_view(buffer_).substr(begin_);
        begin_ = buffer_.size();
        got = true;
      }
      return Status::success();
    }
    if (begin_ > 0) {
      buffer_.erase(0, begin_);
      begin_ = 0;
    }
    if (buffer_.size() > kMaxLineBytes) {
      // A line longer than any the recorder writes whole: passed over up to
      // its end, never held.
      over_long = true;
      for (;;) {
        buffer_.clear();
        size_t count = 0;
        if (Status status = input_->read(buffer_, kReadChunk, count); !status.ok()) return status;
        if (count == 0) {
          ended_ = true;
          buffer_.clear();
          got = true;
          line = {};
          return Status::success();
        }
        const size_t feed = buffer_.find('\n');
        if (feed != std::string::npos) {
          begin_ = feed + 1;
          got = true;
          line = {};
          return Status::success();
        }
      }
    }
    size_t count = 0;
    if (Status status = input_->read(buffer_, kReadChunk, count); !status.ok()) return status;
    if (count == 0) ended_ = true;
  }
}

Status ReplayTraceReader::next(TraceMessage& message, bool& got, bool with_value) {
  got = false;
  for (;;) {
    std::string_view line;
    bool have = false;
    bool over_long = false;
    if (Status status = next_line(line, have, over_long); !status.ok()) return status;
    if (!have) return Status::success();
    if (over_long) {
      ++skips_.over_long;
      continue;
    }
    if (line.empty() || line == "\r") continue;
    RecordFields& record = fields_;
    if (!parse_record_into(line, record, scratch_)) {
      ++skips_.malformed;
      continue;
    }
    const RecordKind kind = record.known_kind;
    if (record.run.empty()) {
      // An older trace: each start record begins the run the records after
      // it belong to, named by its number.
      if (kind == RecordKind::kStart) ++unnamed_starts_;
      if (unnamed_starts_ == 0 || run_.id != std::to_string(unnamed_starts_)) continue;
    } else if (record.run != run_.id) {
      continue;
    }
    if (kind == RecordKind::kGap || kind == RecordKind::kDropped) {
      skips_.lost += record.count;
      continue;
    }
    if (kind == RecordKind::kExchange) {
      ++skips_.exchanges;
      continue;
    }
    if (kind != RecordKind::kRequest && kind != RecordKind::kResponse &&
        kind != RecordKind::kNotification) {
      continue;
    }
    if ((record.dir != "to_server" && record.dir != "to_agent") || record.message.empty() ||
        record.message.front() != '{') {
      ++skips_.unusable;
      continue;
    }
    if (with_value) {
      std::optional<JsonValue> value = read_value(record.message);
      if (!value) {
        ++skips_.malformed;
        continue;
      }
      message.message = std::move(*value);
    } else {
      message.message = JsonValue();
    }
    message.seq = record.seq.value_or(0);
    message.ts_ns = parse_utc_nanoseconds(record.ts).value_or(0);
    message.flow = record.dir == "to_server" ? TraceFlow::kToServer : TraceFlow::kToAgent;
    message.kind = record.kind;
    message.req_seq = record.req_seq;
    message.text = record.message;
    got = true;
    return Status::success();
  }
}

std::string describe_skips(const TraceSkips& skips, uint64_t orphans) {
  std::string text;
  const auto add = [&text](uint64_t n, const char* one, const char* many) {
    if (n == 0) return;
    text += text.empty() ? "skipped: " : ", ";
    text += counted(n, one, many);
  };
  add(skips.malformed, "malformed line", "malformed lines");
  add(skips.over_long, "over-long line", "over-long lines");
  add(skips.unusable, "record without a usable message", "records without a usable message");
  add(orphans, "answer without its request", "answers without their request");
  add(skips.lost, "record lost while recording", "records lost while recording");
  return text;
}

}  // namespace kmi
