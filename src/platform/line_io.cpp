#include "platform/line_io.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os.hpp"
#include "utf8.hpp"

namespace kmi {

LineReader::LineReader(int fd) : fd_(fd) {}

long LineReader::fill() {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_, kBufferSize);
    if (n >= 0) {
      begin_ = 0;
      end_ = static_cast<size_t>(n);
      return static_cast<long>(n);
    }
    if (errno != EINTR) return -1;
  }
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

namespace {

// Writes the `count` pieces at `next` whole, in as few calls as the
// descriptor allows.
Status write_pieces(int fd, iovec* next, int count) {
  while (count > 0) {
    const ssize_t n = ::writev(fd, next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::failure(os_error_text(errno));
    }
    if (n == 0) return Status::failure(os_error_text(EIO));
    // Skip what went out: whole pieces first, then part of the next one.
    size_t written = static_cast<size_t>(n);
    while (count > 0 && written >= next->iov_len) {
      written -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= written;
    }
  }
  return Status::success();
}

}  // namespace

LineWriter::LineWriter(int fd) : fd_(fd) {}

Status LineWriter::write_line(std::string_view text) {
  static const char kNewline = '\n';
  iovec pieces[2] = {
      {const_cast<char*>(text.data()), text.size()},
      {const_cast<char*>(&kNewline), 1},
  };
  return write_pieces(fd_, pieces, 2);
}

Status LineWriter::write_lines(std::string_view lines) {
  if (lines.empty()) return Status::success();  // writev would return 0
  iovec piece = {const_cast<char*>(lines.data()), lines.size()};
  return write_pieces(fd_, &piece, 1);
}

}  // namespace kmi
