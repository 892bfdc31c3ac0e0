#include "replay/replay_trace.hpp"

#include <utility>

#include "mcp/line_io.hpp"
#include "trace/view.hpp"

namespace kmi {
namespace {

constexpr size_t kReadChunk = 256 * 1024;

std::string string_member(const JsonValue& record, const char* name) {
  const auto it = record.find(name);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<uint64_t> count_member(const JsonValue& record, const char* name) {
  const auto it = record.find(name);
  if (it == record.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// The plural of a counted noun the simple way.
std::string counted(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

Status ReplayTraceReader::open(const std::string& path, const std::string& session,
                               std::unique_ptr<ReplayTraceReader>& out) {
  std::unique_ptr<ReplayTraceReader> reader(new ReplayTraceReader());
  reader->path_ = path;
  if (Status status = reader->rewind(); !status.ok()) return status;
  // The first pass: the runs, in the order they started. Only the start
  // records are read whole; of the others, the run they belong to.
  std::string current_unnamed;
  for (;;) {
    std::string_view line;
    bool got = false;
    bool over_long = false;
    if (Status status = reader->next_line(line, got, over_long); !status.ok()) return status;
    if (!got) break;
    if (over_long) continue;
    // Only a line that mentions them is parsed for its kind and run: the
    // first pass costs little beside the second.
    const bool start = line.find("\"start\"") != std::string_view::npos &&
                       read_value_at(line, {"kind"}) == JsonValue("start");
    std::string id;
    if (line.find("\"run\"") != std::string_view::npos) {
      const std::optional<JsonValue> run = read_value_at(line, {"run"});
      if (run && run->is_string()) id = run->get<std::string>();
    }
    if (start) {
      std::optional<JsonValue> record = read_value(line);
      if (!record || !record->is_object()) continue;
      if (id.empty()) id = current_unnamed = std::to_string(++reader->unnamed_starts_);
      TraceRun started;
      started.id = id;
      started.started = string_member(*record, "ts");
      started.transport = string_member(*record, "transport");
      if (started.transport.empty()) started.transport = "stdio";
      if (const auto argv = record->find("argv"); argv != record->end() && argv->is_array()) {
        for (const JsonValue& word : *argv)
          if (word.is_string()) started.argv.push_back(word.get<std::string>());
      }
      // A run id seen twice (a file appended to by hand) keeps its first
      // start; the records of both are one run then.
      bool known = false;
      for (const TraceRun& existing : reader->runs_) known = known || existing.id == id;
      if (!known) reader->runs_.push_back(std::move(started));
    } else if (id.empty()) {
      id = current_unnamed;
    }
    for (TraceRun& existing : reader->runs_)
      if (existing.id == id) ++existing.records;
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

Status ReplayTraceReader::next(TraceMessage& message, bool& got) {
  got = false;
  std::string current_unnamed = unnamed_starts_ == 0 ? std::string() : std::to_string(unnamed_starts_);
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
    std::optional<JsonValue> record = read_value(line);
    if (!record || !record->is_object()) {
      ++skips_.malformed;
      continue;
    }
    const std::string kind = string_member(*record, "kind");
    std::string run = string_member(*record, "run");
    if (kind == "start" && run.empty()) {
      run = current_unnamed = std::to_string(++unnamed_starts_);
    } else if (run.empty()) {
      run = current_unnamed;
    }
    if (run != run_.id) continue;
    if (kind == "gap" || kind == "dropped") {
      skips_.lost += count_member(*record, "count").value_or(0);
      continue;
    }
    if (kind == "exchange") {
      ++skips_.exchanges;
      continue;
    }
    if (kind != "request" && kind != "response" && kind != "notification") continue;
    const std::string dir = string_member(*record, "dir");
    const auto body = record->find("message");
    if ((dir != "to_server" && dir != "to_agent") || body == record->end() || !body->is_object()) {
      ++skips_.unusable;
      continue;
    }
    message.seq = count_member(*record, "seq").value_or(0);
    message.ts_ns = parse_utc_nanoseconds(string_member(*record, "ts")).value_or(0);
    message.flow = dir == "to_server" ? TraceFlow::kToServer : TraceFlow::kToAgent;
    message.kind = kind;
    message.req_seq = count_member(*record, "req_seq");
    message.message = std::move(*body);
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
