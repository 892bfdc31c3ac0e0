#pragma once

// Plain reads and writes on a NativeHandle: the bytes-level primitives under
// line framing (line_io.hpp), the console and the test drivers.
//
// Interrupted system calls are retried; short writes are continued. Errors
// come back as Status values of kind kOs with the system's code. Each
// function may be called from any thread, one caller per handle at a time.
// None of them owns or closes the handle.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.hpp"
#include "base/status.hpp"

namespace kmi {

// Waits for bytes and reads at most `size` of them into `buffer`, setting
// `count` to how many came; 0 means the input has ended.
Status read_some(NativeHandle handle, char* buffer, size_t size, size_t& count);

// Writes all of `bytes`.
Status write_all(NativeHandle handle, std::string_view bytes);

// Writes all of `first` and then all of `second`, in one gathered system
// call when the handle takes them at once, so that a reader of a pipe sees
// them together whenever they fit the pipe.
Status write_all(NativeHandle handle, std::string_view first, std::string_view second);

// Writes all of `pieces`, in order, in as few gathered system calls as the
// handle allows.
Status write_all(NativeHandle handle, const std::vector<std::string_view>& pieces);

// --- With a deadline, for callers that must never wait forever ---

using Deadline = std::chrono::steady_clock::time_point;

enum class ReadResult {
  kData,      // some bytes were appended
  kEnd,       // the input has ended
  kTimedOut,  // nothing came before the deadline
  kError,     // the read failed
  kStopped,   // the stop handle became readable first
};

// Waits for bytes on `handle` and reads at most `size` of them into
// `buffer`, setting `count`; returns kEnd when the input has ended. When
// `stop` is valid, returns kStopped instead as soon as `stop` becomes
// readable (bytes written to it, or its writer closed), so that another
// thread can end a wait that may never end by itself. Costs a wait on both
// handles before every read; readers that read often use a StopSwitch.
ReadResult read_some_or_stop(NativeHandle handle, NativeHandle stop, char* buffer, size_t size,
                             size_t& count);

// Ends, from another thread, reads that may otherwise wait for good (an
// input whose writer never lets go), at no cost to a read that returns by
// itself: readers read through it with the overload of read_some_or_stop
// below, any number of them from any threads.
//
// On POSIX systems a reader waits in a plain blocking read, and fire()
// interrupts it with SIGURG sent to the reader's thread. SIGURG is ignored
// by default and by the programs this one starts, and is not one of the
// signals SessionEvents waits for; the first read through a switch unblocks
// it in the reading thread, and constructing a switch gives it a handler
// that does nothing (installed without SA_RESTART, so that the read returns
// EINTR). Other system calls of a reading thread that a late signal
// interrupts must retry, as those in this directory do.
class StopSwitch {
 public:
  StopSwitch();
  ~StopSwitch();
  StopSwitch(const StopSwitch&) = delete;
  StopSwitch& operator=(const StopSwitch&) = delete;

  // Makes every read through this switch, now and later, return kStopped
  // instead of waiting: returns once no reader is still waiting in one (a
  // read that had already taken bytes returns them first). May be called
  // from any thread, more than once, but not while a thread that has read
  // through the switch is being joined or detached.
  void fire();

  // For tests: how many times a signal interrupted a read through this
  // switch that then went on (a read the switch stopped is not counted).
  // Always 0 on Windows, where no signal interrupts a read.
  uint64_t interrupted_reads() const;

  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// read_some_or_stop for readers of a StopSwitch; `stop` may be null.
ReadResult read_some_or_stop(NativeHandle handle, StopSwitch* stop, char* buffer, size_t size,
                             size_t& count);

// Waits until at least one of `handles` has bytes to read, or has ended or
// failed (so that its next read says so), or until `deadline`, which may
// have passed already (then it only looks). Sets `ready[i]` for each handle
// that is so; returns whether any is. On POSIX systems the wait is to the
// microsecond (ppoll), so that a caller that must act at a given instant
// can wait for input until just before it. On Windows, whose pipes cannot
// be waited on, it looks at them in turn and sleeps a little in between.
bool wait_readable(const std::vector<NativeHandle>& handles, Deadline deadline,
                   std::vector<bool>& ready);

// Appends the bytes that one read yields to `out`, waiting for them no
// longer than until `deadline`.
ReadResult read_some_until(NativeHandle handle, std::string& out, Deadline deadline);

// Appends everything `handle` yields to `out` until its input ends (true) or
// the deadline passes or a read fails (false).
bool read_to_end(NativeHandle handle, std::string& out, Deadline deadline);

// Writes all of `bytes` unless the deadline passes first (kTimedOut), for a
// reader that may stop reading. Switches `handle` to non-blocking mode for
// good, so that no single write can outlast the deadline.
Status write_all_until(NativeHandle handle, std::string_view bytes, Deadline deadline);

}  // namespace kmi
