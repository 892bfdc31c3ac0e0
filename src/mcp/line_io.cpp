#include "mcp/line_io.hpp"

#include <cstring>

#include "platform/stream.hpp"
#include "base/utf8.hpp"

namespace kmi {

LineReader::LineReader(NativeHandle input) : input_(input) {}

long LineReader::fill() {
  size_t count = 0;
  if (!read_some(input_, buffer_, kBufferSize, count).ok()) return -1;
  begin_ = 0;
  end_ = count;
  return static_cast<long>(count);
}

LineReader::Result LineReader::next(std::string& line) {
  line.clear();
  for (;;) {
    if (begin_ == end_) {
      if (ended_) break;
      const long n = fill();
      if (n < 0) return Result::kError;
      if (n == 0) {
        ended_ = true;
        break;
      }
    }
    const char* start = buffer_ + begin_;
    const size_t available = end_ - begin_;
    const auto* newline = static_cast<const char*>(std::memchr(start, '\n', available));
    if (newline == nullptr) {
      // The line goes on past what the buffer holds; keep this part.
      line.append(start, available);
      begin_ = end_;
      continue;
    }
    const size_t length = static_cast<size_t>(newline - start);
    line.append(start, length);
    begin_ += length + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return is_valid_utf8(line) ? Result::kLine : Result::kInvalid;
  }
  // The input has ended: what is left is a last line without a line feed,
  // kept as it came (a trailing carriage return included).
  if (line.empty()) return Result::kEnd;
  return is_valid_utf8(line) ? Result::kLine : Result::kInvalid;
}

bool LineReader::line_ready() const {
  return ended_ || std::memchr(buffer_ + begin_, '\n', end_ - begin_) != nullptr;
}

LineBatchReader::LineBatchReader(NativeHandle input, size_t max_line, StopSwitch* stop)
    : input_(input), stop_(stop), max_line_(max_line), buffer_(kBufferSize) {}

namespace {

// The carriage return of an over-long line held back between reads: it is
// only known to belong to the text when a byte other than a line feed follows.
constexpr std::string_view kCarriageReturn = "\r";

std::string_view without_final_cr(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

}  // namespace

void LineBatchReader::emit_long(std::string_view text, std::vector<Piece>& pieces) {
  if (held_cr_) {
    pieces.push_back({kCarriageReturn, false, true});
    held_cr_ = false;
  }
  if (!text.empty() && text.back() == '\r') {
    held_cr_ = true;
    text.remove_suffix(1);
  }
  if (!text.empty()) pieces.push_back({text, false, true});
}

void LineBatchReader::take(std::string_view bytes, std::vector<Piece>& pieces) {
  size_t pos = 0;
  for (;;) {
    const auto* newline =
        static_cast<const char*>(std::memchr(bytes.data() + pos, '\n', bytes.size() - pos));
    if (newline == nullptr) break;
    const std::string_view segment = bytes.substr(pos, static_cast<size_t>(newline - bytes.data()) - pos);
    pos += segment.size() + 1;
    if (over_long_) {
      // A carriage return right before the line feed is the terminator's,
      // whether it came in this read or was held from the last one.
      if (held_cr_ && !segment.empty()) pieces.push_back({kCarriageReturn, false, true});
      held_cr_ = false;
      const std::string_view text = without_final_cr(segment);
      if (!text.empty()) pieces.push_back({text, false, true});
      pieces.push_back({std::string_view(), true, true});
      over_long_ = false;
      continue;
    }
    if (carry_.empty()) {
      const std::string_view line = without_final_cr(segment);
      pieces.push_back({line, true, line.size() > max_line_});
      continue;
    }
    // Only the first line of a read can have started in an earlier one.
    joined_.swap(carry_);  // both keep their capacity
    carry_.clear();
    joined_.append(segment);
    const std::string_view line = without_final_cr(joined_);
    pieces.push_back({line, true, line.size() > max_line_});
  }
  const std::string_view rest = bytes.substr(pos);
  if (over_long_) {
    emit_long(rest, pieces);
  } else if (carry_.size() + rest.size() > max_line_) {
    // Too long to hold: what is held and what came go out now.
    over_long_ = true;
    // A held start means that this read had no line feed, so joined_ is
    // free; otherwise it may hold this read's first line.
    if (!carry_.empty()) {
      joined_.swap(carry_);  // both keep their capacity
      carry_.clear();
      pieces.push_back({joined_, false, true});
    }
    emit_long(rest, pieces);
  } else {
    carry_.append(rest);
  }
}

LineBatchReader::Result LineBatchReader::next(std::vector<Piece>& pieces) {
  pieces.clear();
  if (ended_) return Result::kEnd;
  size_t count = 0;
  switch (read_some_or_stop(input_, stop_, buffer_.data(), buffer_.size(), count)) {
    case ReadResult::kData:
      take(std::string_view(buffer_.data(), count), pieces);
      return Result::kBatch;
    case ReadResult::kEnd:
      break;
    case ReadResult::kStopped:
      return Result::kStopped;
    case ReadResult::kTimedOut:
    case ReadResult::kError:
      return Result::kError;
  }
  // The input has ended: a last line without a line feed is kept as it
  // came, a trailing carriage return included.
  ended_ = true;
  if (over_long_) {
    if (held_cr_) pieces.push_back({kCarriageReturn, false, true});
    held_cr_ = false;
    pieces.push_back({std::string_view(), true, true});
    over_long_ = false;
  } else if (!carry_.empty()) {
    joined_.swap(carry_);  // both keep their capacity
    carry_.clear();
    pieces.push_back({joined_, true, joined_.size() > max_line_});
  }
  return pieces.empty() ? Result::kEnd : Result::kBatch;
}

LineWriter::LineWriter(NativeHandle output) : output_(output) {}

Status LineWriter::write_line(std::string_view text) { return write_all(output_, text, "\n"); }

Status LineWriter::write_lines(std::string_view lines) { return write_all(output_, lines); }

}  // namespace kmi
