#include "platform/line_io.hpp"

#include <cstring>

#include "platform/stream.hpp"
#include "utf8.hpp"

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


LineWriter::LineWriter(NativeHandle output) : output_(output) {}

Status LineWriter::write_line(std::string_view text) { return write_all(output_, text, "\n"); }

Status LineWriter::write_lines(std::string_view lines) { return write_all(output_, lines); }

}  // namespace kmi
