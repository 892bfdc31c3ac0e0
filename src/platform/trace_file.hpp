#pragma once

// Files for the traffic record: one written append-only by the recorder's
// writer thread, and one read from an offset by the viewer, which may find it
// still growing. Also the few process facilities the viewer's follow mode
// needs. No operating-system type crosses this interface.
//
// A TraceOutput or TraceInput belongs to one thread at a time; the free
// functions are callable from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.hpp"

namespace kmi {

// A record file open for appending.
class TraceOutput {
 public:
  // Opens `path` for appending, creating it readable and writable by its
  // owner only (mode 0600); an existing regular file keeps what it holds and
  // is set to mode 0600: a record may hold what its traffic held. Only a
  // regular file or a character device (such as /dev/null) is used: a
  // symbolic link (which is not followed), a FIFO, a directory or anything
  // else fails with "<path>: <why>" and nothing at the path is changed.
  // Opening never waits (a FIFO with no reader is refused at once). Fails
  // with "<path>: <system's description>" when the file cannot be opened.
  static Status open(const std::string& path, std::unique_ptr<TraceOutput>& out);

  ~TraceOutput();
  TraceOutput(const TraceOutput&) = delete;
  TraceOutput& operator=(const TraceOutput&) = delete;

  // Writes all of `bytes` at the end of the file, retrying short writes.
  // Each call's bytes go out in one system call when the system takes them
  // whole (a regular file does), so that whole lines handed over together
  // are never cut by another process appending to the same file.
  Status append(std::string_view bytes);

  // True when the file held bytes at open() and its last byte was not a
  // line feed: the first line appended would then run on from it.
  bool ends_in_partial_line() const;

  // True when the file has been deleted since it was opened (no name left
  // for it), so that what was written to it is gone.
  bool deleted() const;

 private:
  struct Handle;
  explicit TraceOutput(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// A record file open for reading from the start.
class TraceInput {
 public:
  // Fails with "<path>: <system's description>" when it cannot be opened.
  static Status open(const std::string& path, std::unique_ptr<TraceInput>& out);

  ~TraceInput();
  TraceInput(const TraceInput&) = delete;
  TraceInput& operator=(const TraceInput&) = delete;

  // Appends up to `max` bytes read from where the last read stopped to `out`
  // and sets `count` to their number: 0 at the file's current end, which
  // later reads may find has moved when the file grows.
  Status read(std::string& out, size_t max, size_t& count);
  // The same into `data`, which holds at least `max` bytes: for a reader
  // that keeps a buffer of its own and would not have it cleared first.
  Status read(char* data, size_t max, size_t& count);

  // What a follower needs to notice that the file was cut back or replaced
  // while it was being read.
  struct State {
    bool regular = false;        // a regular file; the rest is meaningless otherwise
    uint64_t size = 0;           // its length now
    bool path_names_it = true;   // false when `path` now names another file
  };
  // `path` is the one the file was opened by. A path that names nothing (the
  // file removed, perhaps to come back) still counts as naming it.
  Status state(const std::string& path, State& out);
  // Reads up to `max` bytes from `offset` into `out` (replacing what it
  // held), without moving where read() goes on.
  Status read_at(uint64_t offset, size_t max, std::string& out);

 private:
  struct Handle;
  explicit TraceInput(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// Small whole files beside the record, such as the tool pin file.
//
// Reads all of the file at `path` into `out`. When there is no file there,
// succeeds with `exists` false; a file longer than `max` bytes fails. As for
// TraceOutput::open, only a regular file or a character device is read: a
// symbolic link, a FIFO or a directory fails with "<path>: <why>", and
// opening never waits.
Status read_small_file(const std::string& path, size_t max, std::string& out, bool& exists);
// Creates the file `path` holding `bytes`. Fails, and writes nothing, when a
// file of that name exists already, so that nothing is ever overwritten. A
// file left partly written by a failed write is removed.
Status create_new_file(const std::string& path, std::string_view bytes);
// Creates the file `path`, or empties the one there, and writes `bytes` to
// it: a page made from a record, readable and writable by its owner only
// (mode 0600 on POSIX; on Windows the access list its folder passes down).
// A symbolic link at `path` is not followed.
Status replace_file(const std::string& path, std::string_view bytes);

// From the first call on, an interrupt from the terminal (Ctrl-C) or a
// termination request no longer ends the process at once but is remembered,
// so that a full-screen view can restore the screen first.
// interrupt_requested() reports whether one has come.
void catch_interrupts();
bool interrupt_requested();

}  // namespace kmi
