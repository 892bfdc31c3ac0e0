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
#include <vector>

#include "platform/handle.hpp"
#include "base/status.hpp"

namespace kmi {

class StopSwitch;  // platform/stream.hpp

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

// The longest line a peer may send whole, as the MCP SDKs cap theirs. A
// longer one is still passed on, in pieces, but never held in memory.
inline constexpr size_t kMaxLineBytes = 16 * 1024 * 1024;

// Line framing for relays and servers that pass on or answer everything
// they read: each read hands out every line that it completed at once, so
// that a caller can deal with all of them and write once before reading
// again. Unlike LineReader it never judges the bytes (invalid UTF-8 is a
// line like any other) and never holds more than `max_line` bytes of a
// line: past that, the line comes out in pieces as it arrives.
//
// Terminators follow LineReader's rules: a line feed, and one carriage
// return before it, end a line and are not part of it; a last line without
// a line feed is handed out as it is at the end of the input.
class LineBatchReader {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;

  // `stop`, when given, ends a wait for input once fired (see StopSwitch).
  // Not owned, like `input`.
  explicit LineBatchReader(NativeHandle input, size_t max_line = kMaxLineBytes,
                           StopSwitch* stop = nullptr);
  LineBatchReader(const LineBatchReader&) = delete;
  LineBatchReader& operator=(const LineBatchReader&) = delete;

  struct Piece {
    std::string_view text;  // without any terminator
    bool ends_line;         // the line ends after `text`
    bool over_long;         // part of a line longer than max_line
  };

  enum class Result {
    kBatch,    // `pieces` holds what one read completed (it may be empty)
    kEnd,      // the input has ended and everything was handed out
    kStopped,  // the stop handle fired
    kError,    // the read failed
  };

  // Reads once and sets `pieces` to the whole lines and over-long pieces
  // that the read completed, in order. The texts stay valid until the next
  // call. A line shorter than max_line is always one piece that ends it.
  Result next(std::vector<Piece>& pieces);

 private:
  void take(std::string_view bytes, std::vector<Piece>& pieces);
  void emit_long(std::string_view text, std::vector<Piece>& pieces);

  NativeHandle input_;
  StopSwitch* stop_;
  size_t max_line_;
  bool ended_ = false;
  bool over_long_ = false;  // inside a line longer than max_line_
  bool held_cr_ = false;    // over-long: a carriage return held back
  std::string carry_;       // the start of a line not yet complete
  std::string joined_;      // a completed line that straddled reads
  std::vector<char> buffer_;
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
