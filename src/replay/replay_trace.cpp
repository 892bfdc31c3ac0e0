#include "replay/replay_trace.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/byte_mask.hpp"
#include "mcp/line_io.hpp"
#include "trace/view.hpp"

namespace kmi {
namespace {

constexpr size_t kReadChunk = 256 * 1024;

// The plural of a counted noun the simple way.
std::string counted(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Where "start" in quotes is first held from `begin` to `end`, or `end`.
// The first pass looks at every byte of the file: it looks for a quote
// followed by an 's' seven bytes at a time (each eight-byte word holds
// seven such pairs), and compares the rest only there, which a record's
// own "seq" and a few other keys make about once a line. A search for the
// quote alone would stop at every string, and a skip table keyed by the
// needle's last byte, a quote too, stops nearly as often.
const char* find_start(const char* begin, const char* end) {
  static constexpr std::string_view kStart = "\"start\"";
  const char* p = begin;
  if constexpr (std::endian::native == std::endian::little) {
    for (; end - p >= 8; p += 7) {
      uint64_t word;
      std::memcpy(&word, p, sizeof word);
      // Byte i is a quote and byte i + 1 an 's', for i from 0 to 6.
      uint64_t pairs = word_bytes_equal(word, '"') & (word_bytes_equal(word, 's') >> 8);
      while (pairs != 0) {
        const char* at = p + std::countr_zero(pairs) / 8;
        if (static_cast<size_t>(end - at) >= kStart.size() &&
            std::memcmp(at, kStart.data(), kStart.size()) == 0) {
          return at;
        }
        pairs &= pairs - 1;
      }
    }
  }
  return std::search(p, end, kStart.begin(), kStart.end());
}

}  // namespace

Status ReplayTraceReader::make(const std::string& path, const std::string& session,
                               std::unique_ptr<ReplayTraceReader>& out) {
  std::unique_ptr<ReplayTraceReader> reader(new ReplayTraceReader());
  reader->path_ = path;
  reader->session_ = session.empty() ? "last" : session;
  ReplayTraceReader* const self = reader.get();
  reader->take_message_ = [self](const RecordFields& so_far, std::string_view message) {
    // Another run's records, and records of other kinds, are passed over:
    // their messages are only stepped over.
    if (!so_far.run.empty() && so_far.run != self->run_.id) return false;
    if (so_far.kind != "request" && so_far.kind != "response" && so_far.kind != "notification")
      return false;
    self->form_read_ = read_writer_form(message, self->form_);
    return self->form_read_;
  };
  if (Status status = reader->rewind(); !status.ok()) return status;
  out = std::move(reader);
  return Status::success();
}

void ReplayTraceReader::add_run(std::string id, std::string_view line, const RecordFields& record) {
  // A run id seen twice (a file appended to by hand) keeps its first
  // start; the records of both are one run then.
  for (const TraceRun& existing : runs_)
    if (existing.id == id) return;
  TraceRun started;
  started.id = std::move(id);
  started.started = record.ts;
  if (const std::optional<JsonValue> transport = read_value_at(line, {"transport"});
      transport && transport->is_string()) {
    started.transport = transport->get<std::string>();
  }
  if (started.transport.empty()) started.transport = "stdio";
  started.argv = record.argv;
  runs_.push_back(std::move(started));
}

Status ReplayTraceReader::choose_run() {
  if (runs_.empty()) {
    return Status::invalid_input(path_ + ": not a trace: no start record (was it written by inspect --record?)");
  }
  if (session_ == "last") {
    run_ = runs_.back();
    return Status::success();
  }
  for (const TraceRun& existing : runs_) {
    if (existing.id == session_) {
      run_ = existing;
      return Status::success();
    }
  }
  std::string known;
  for (const TraceRun& existing : runs_) known += (known.empty() ? "" : ", ") + existing.id;
  return Status::invalid_input(path_ + ": no session '" + session_ + "' (the trace holds " + known + ")");
}

Status ReplayTraceReader::open(const std::string& path, const std::string& session,
                               std::unique_ptr<ReplayTraceReader>& out) {
  std::unique_ptr<ReplayTraceReader> reader;
  if (Status status = make(path, session, reader); !status.ok()) return status;
  // The first pass: the runs, in the order they started. Only a line that
  // mentions "start" can be a start record, and only those are read.
  for (;;) {
    std::string_view line;
    bool got = false;
    if (Status status = reader->next_start_line(line, got); !status.ok()) return status;
    if (!got) break;
    RecordFields& record = reader->fields_;
    if (!parse_record_into(line, record, reader->scratch_) || record.known_kind != RecordKind::kStart)
      continue;
    std::string id = record.run;
    if (id.empty()) id = std::to_string(++reader->unnamed_starts_);
    reader->add_run(std::move(id), line, record);
  }
  if (Status status = reader->choose_run(); !status.ok()) return status;
  if (Status status = reader->rewind(); !status.ok()) return status;
  out = std::move(reader);
  return Status::success();
}

Status ReplayTraceReader::open_in_one_pass(const std::string& path, const std::string& session,
                                           std::unique_ptr<ReplayTraceReader>& out) {
  if (Status status = make(path, session, out); !status.ok()) return status;
  out->one_pass_ = true;
  if (out->session_ != "last") out->run_.id = out->session_;
  return Status::success();
}

Status ReplayTraceReader::finish_pass(bool& read_again) {
  read_again = false;
  if (!one_pass_) return Status::success();
  one_pass_ = false;
  const std::string read = run_.id;
  if (Status status = choose_run(); !status.ok()) return status;
  if (run_.id == read) return Status::success();
  // A run started after the one read: the file is read again for it.
  read_again = true;
  return rewind();
}

Status ReplayTraceReader::rewind() {
  input_.reset();
  if (Status status = TraceInput::open(path_, input_); !status.ok()) return status;
  begin_ = 0;
  end_ = 0;
  ended_ = false;
  unnamed_starts_ = 0;
  skips_ = TraceSkips();
  return Status::success();
}

Status ReplayTraceReader::fill() {
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() < end_ + kReadChunk) buffer_.resize(end_ + kReadChunk);
  size_t count = 0;
  if (Status status = input_->read(buffer_.data() + end_, kReadChunk, count); !status.ok())
    return status;
  end_ += count;
  if (count == 0) ended_ = true;
  return Status::success();
}

Status ReplayTraceReader::skip_over_long() {
  // A line longer than any the recorder writes whole: passed over up to
  // its end, never held.
  for (;;) {
    begin_ = 0;
    end_ = 0;
    size_t count = 0;
    if (Status status = input_->read(buffer_.data(), kReadChunk, count); !status.ok()) return status;
    if (count == 0) {
      ended_ = true;
      return Status::success();
    }
    end_ = count;
    if (const void* feed = std::memchr(buffer_.data(), '\n', count)) {
      begin_ = static_cast<size_t>(static_cast<const char*>(feed) - buffer_.data()) + 1;
      return Status::success();
    }
  }
}

Status ReplayTraceReader::next_line(std::string_view& line, bool& got, bool& over_long) {
  got = false;
  over_long = false;
  for (;;) {
    const char* data = buffer_.data();
    if (const void* feed = std::memchr(data + begin_, '\n', end_ - begin_)) {
      const size_t end = static_cast<size_t>(static_cast<const char*>(feed) - data);
      line = std::string_view(data + begin_, end - begin_);
      begin_ = end + 1;
      got = true;
      return Status::success();
    }
    if (ended_) {
      if (begin_ < end_) {
        // The last line, without its line feed: still being written, or
        // cut short. It is read like any other; if it is cut, it is malformed.
        line = std::string_view(data + begin_, end_ - begin_);
        begin_ = end_;
        got = true;
      }
      return Status::success();
    }
    if (end_ - begin_ > kMaxLineBytes) {
      over_long = true;
      got = true;
      line = {};
      return skip_over_long();
    }
    if (Status status = fill(); !status.ok()) return status;
  }
}

Status ReplayTraceReader::next_start_line(std::string_view& line, bool& got) {
  got = false;
  for (;;) {
    const char* data = buffer_.data();
    const char* hit = find_start(data + begin_, data + end_);
    if (hit != data + end_) {
      // The line around it: from the line feed before it (lines before
      // begin_ are done with) to the one after.
      const size_t at = static_cast<size_t>(hit - data);
      const size_t before = std::string_view(data + begin_, at - begin_).rfind('\n');
      const size_t start = before == std::string_view::npos ? begin_ : begin_ + before + 1;
      if (const void* feed = std::memchr(hit, '\n', end_ - at)) {
        const size_t end = static_cast<size_t>(static_cast<const char*>(feed) - data);
        line = std::string_view(data + start, end - start);
        begin_ = end + 1;
        got = true;
        return Status::success();
      }
      begin_ = start;
      if (ended_) {
        line = std::string_view(data + start, end_ - start);
        begin_ = end_;
        got = true;
        return Status::success();
      }
    } else {
      // Nothing here mentions it: only the last line, perhaps not read
      // whole, is kept to be searched again.
      const size_t last = std::string_view(data + begin_, end_ - begin_).rfind('\n');
      if (last != std::string_view::npos) begin_ += last + 1;
      if (ended_) return Status::success();
    }
    if (end_ - begin_ > kMaxLineBytes) {
      if (Status status = skip_over_long(); !status.ok()) return status;
      continue;
    }
    if (Status status = fill(); !status.ok()) return status;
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
    form_read_ = false;
    if (!parse_record_into(line, record, scratch_, take_message_)) {
      ++skips_.malformed;
      continue;
    }
    const RecordKind kind = record.known_kind;
    if (one_pass_ && kind == RecordKind::kStart) {
      // Runs are found as they start; the first is read, unless one was
      // named.
      std::string id = record.run.empty() ? std::to_string(unnamed_starts_ + 1) : record.run;
      if (run_.id.empty()) run_.id = id;
      add_run(std::move(id), line, record);
    }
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
    message.ts = record.ts;
    message.flow = record.dir == "to_server" ? TraceFlow::kToServer : TraceFlow::kToAgent;
    message.kind = record.kind;
    message.req_seq = record.req_seq;
    message.text = record.message;
    message.form = form_read_ ? &form_ : nullptr;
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
