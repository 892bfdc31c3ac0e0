#include "trace/trace_line_reader.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace kmi {

namespace {

// Bytes asked of the file at a time.
constexpr size_t kPiece = size_t{1} << 20;
// How much of the last whole line read is compared with the file to notice
// that it was cut and has grown past the same point again. A record line
// begins with its number, its time stamp to the nanosecond and its run: a
// fingerprint that another session's records do not repeat, where the end
// of a line (its message) may well be the same.
constexpr size_t kFingerprint = 96;

}  // namespace

Status TraceLineReader::open(const std::string& path, std::unique_ptr<TraceLineReader>& out) {
  std::unique_ptr<TraceInput> input;
  Status status = TraceInput::open(path, input);
  if (!status.ok()) return status;
  out.reset(new TraceLineReader(path, std::move(input)));
  return Status::success();
}

TraceLineReader::TraceLineReader(std::string path, std::unique_ptr<TraceInput> input)
    : path_(std::move(path)), input_(std::move(input)) {}

void TraceLineReader::start_over(std::unique_ptr<TraceInput> input) {
  input_ = std::move(input);
  std::string().swap(partial_);
  skipping_ = false;
  skipped_head_.clear();
  offset_ = 0;
  fingerprint_offset_ = 0;
  fingerprint_.clear();
}

Status TraceLineReader::read_available(const TraceLineSink& sink, bool& got_any) {
  got_any = false;
  for (;;) {
    // Room for two pieces serves lines up to a piece long. A longer line
    // gets at once what a longest line and a piece need, and never more (a
    // line that outgrows it is skipped, not held): one copy, and pages the
    // line does not reach are never touched.
    const size_t needed = partial_.size() + kPiece;
    if (partial_.capacity() < needed) {
      partial_.reserve(needed <= 2 * kPiece ? 2 * kPiece : kMaxTraceLine + kPiece);
    }
    const size_t old_size = partial_.size();
    size_t count = 0;
    Status status = input_->read(partial_, kPiece, count);
    if (!status.ok()) return status;
    if (count == 0) return Status::success();
    got_any = true;
    offset_ += count;
    const char* data = partial_.data();
    const size_t size = partial_.size();
    const uint64_t data_offset = offset_ - size;  // where data[0] is in the file
    std::optional<std::string_view> last_line;

    size_t start = 0;
    if (skipping_) {
      // Only this piece is held: find where the long line ends.
      const void* found = std::memchr(data, '\n', size);
      if (found == nullptr) {
        partial_.clear();
        continue;
      }
      sink.skipped(skipped_head_);
      skipping_ = false;
      skipped_head_.clear();
      start = static_cast<size_t>(static_cast<const char*>(found) - data) + 1;
    }
    // What was held before this piece has no line feed: look in the new
    // bytes only, so a long line is not searched again with every piece.
    size_t search = std::max(start, old_size);
    lines_.clear();
    for (;;) {
      const void* found = std::memchr(data + search, '\n', size - search);
      if (found == nullptr) break;
      const size_t end = static_cast<size_t>(static_cast<const char*>(found) - data);
      const std::string_view line(data + start, end - start);
      last_line = line;
      if (line.size() > kMaxTraceLine) {
        // Ended within this piece, yet too long: skipped all the same. The
        // lines before it go first, so that the order holds.
        if (!lines_.empty()) sink.lines(lines_);
        lines_.clear();
        sink.skipped(line.substr(0, kSkippedLineHead));
      } else {
        lines_.push_back(line);
      }
      start = end + 1;
      search = start;
    }
    if (!lines_.empty()) sink.lines(lines_);
    lines_.clear();
    if (last_line) {
      fingerprint_offset_ = data_offset + static_cast<uint64_t>(last_line->data() - data);
      fingerprint_.assign(last_line->substr(0, kFingerprint));
    }
    partial_.erase(0, start);
    if (partial_.size() > kMaxTraceLine) {
      skipping_ = true;
      skipped_head_.assign(partial_, 0, kSkippedLineHead);
      std::string().swap(partial_);  // give the memory back while skipping
    }
  }
}

void TraceLineReader::finish(const TraceLineSink& sink) {
  if (skipping_) {
    sink.skipped(skipped_head_);
  } else if (!partial_.empty()) {
    lines_.assign(1, std::string_view(partial_));
    sink.lines(lines_);
    lines_.clear();
  }
  skipping_ = false;
  skipped_head_.clear();
  partial_.clear();
}

Status TraceLineReader::check_rewound(bool& rewound) {
  rewound = false;
  TraceInput::State state;
  Status status = input_->state(path_, state);
  if (!status.ok()) return status;
  bool changed = !state.path_names_it;
  if (!changed && state.regular) {
    if (state.size < offset_) {
      changed = true;
    } else if (!fingerprint_.empty()) {
      std::string here;
      status = input_->read_at(fingerprint_offset_, fingerprint_.size(), here);
      if (!status.ok()) return status;
      changed = here != fingerprint_;
    }
  }
  if (!changed) return Status::success();
  std::unique_ptr<TraceInput> fresh;
  if (!TraceInput::open(path_, fresh).ok()) return Status::success();  // gone for now
  start_over(std::move(fresh));
  rewound = true;
  return Status::success();
}

}  // namespace kmi
