#pragma once

// Line framing over streams, shared by every stream the program
// relays or serves: a line ends at a line feed; the line feed and one carriage
// return before it are removed; a last line without a line feed still counts
// (unchanged, a trailing carriage return included); every line must be valid
// UTF-8. Writing puts the text and one line feed out whole.
//
// A reader or writer belongs to one thread at a time. Neither owns its
// handle.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/handle.hpp"
#include "status.hpp"

namespace kmi {

class LineReader {
 public:
  static constexpr size_t kBufferSize = 8192;

  explicit LineReader(NativeHandle input);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  enum class Result {
    kLine,     // `line` holds the next line
    kEnd,      // the input ended
    kInvalid,  // the next line is not valid UTF-8; reading should stop
    kError,    // the read failed
  };

  // Reads the next line into `line`, replacing its contents. Lines may be of
  // any length; the buffer of `line` is reused between calls. Interrupted
  // reads are retried. Once the input has ended, every later call returns
  // kEnd without reading again.
  Result next(std::string& line);

  // True when next() will return without reading from the input: a
  // whole line is buffered, or the input has ended. A caller that collects
  // its answers writes them out before next() would wait for more input.
  bool line_ready() const;

 private:
  // Fills the buffer from the input. Returns the byte count, 0 at the end of
  // the input, or -1 for a failed read.
  long fill();

  NativeHandle input_;
  bool ended_ = false;
  size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  size_t end_ = 0;
  char buffer_[kBufferSize];
};

class LineWriter {
 public:
  explicit LineWriter(NativeHandle output);

  // Writes `text` and one line feed, retrying until all is written. There is
  // no user-space buffer, so nothing is left to flush. The two pieces go out
  // in one gathered write, so a reader of a pipe sees them together whenever
  // they fit the pipe. Returns the OS error, for example
  // "Broken pipe (os error 32)" when the reader has gone (SIGPIPE must be
  // ignored for that; see ignore_broken_pipe_signal).
  Status write_line(std::string_view text);

  // Writes `lines`, whole lines each ended by its line feed, retrying until
  // all is written, so that one system call can carry many lines.
  Status write_lines(std::string_view lines);

 private:
  NativeHandle output_;
};

}  // namespace kmi
