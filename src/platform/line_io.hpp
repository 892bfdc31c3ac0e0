#pragma once

// Line framing over file descriptors, shared by every stream the program
// relays or serves: a line ends at a line feed; the line feed and one carriage
// return before it are removed; a last line without a line feed still counts
// (unchanged, a trailing carriage return included); every line must be valid
// UTF-8. Writing puts the text and one line feed out whole.
//
// A reader or writer belongs to one thread at a time. Neither owns its
// descriptor.

#include <cstddef>
#include <string>
#include <string_view>

#include "status.hpp"

namespace kmi {

class LineReader {
 public:
  static constexpr size_t kBufferSize = 8192;

  explicit LineReader(int fd);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  enum class Result {
    kLine,     // `line` holds the next line
    kEnd,      // the input ended
    kInvalid,  // the next line is not valid UTF-8; reading should stop
    kError,    // the read failed
  };

  // Reads the next line into `line`, replacing its contents. Lines may be of
  // any length; the buffer of `line` is reused between calls.
  Result next(std::string& line);

 private:
  int fd_;
  // ... implementation state: an 8192-byte buffer and its filled range.
};

class LineWriter {
 public:
  explicit LineWriter(int fd);

  // Writes `text` and one line feed, retrying until all is written. There is
  // no user-space buffer, so nothing is left to flush. Returns the OS error.
  Status write_line(std::string_view text);

 private:
  int fd_;
};

}  // namespace kmi
