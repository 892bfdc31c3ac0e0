#pragma once

// Process-wide operating-system facts and switches. Callable from any thread.

#include <memory>
#include <string>
#include <string_view>

#include "base/status.hpp"

namespace kmi {

// The system's description of error code `code` (errno on POSIX), as users
// see it: the system's text followed by " (os error N)".
std::string os_error_text(int code);

// The Status of operating-system error `code`: kind kOs, the code, and
// os_error_text as its message. Every platform half turns the system's
// errors into a Status this way.
Status os_error_status(int code);
// The same for an error about the file (or other named thing) `subject`:
// the message is "<subject>: <system text> (os error N)", so that a user
// can tell which file the system refused.
Status os_error_status(int code, const std::string& subject);

// Opens /dev/null on each of the standard streams (descriptors 0 to 2) that
// is closed, so that no descriptor the program opens later lands on one and
// takes output meant for it. Called first thing, on the main thread.
void open_missing_standard_streams();

// Ends the process at once with `status`, running no destructors and no
// exit handlers. Safe where memory may have run out.
[[noreturn]] void exit_now(int status);

// How many processors this process may run on: those of its affinity mask
// where the system has one (a process started under `taskset -c 0,1` gets
// 2), else all the system's; at least 1.
unsigned usable_processors();

// The number of the signal that a write to a closed pipe raises (SIGPIPE),
// for the shell's exit status 128 + N of a program whose reader went away.
int broken_pipe_signal_number();

// Makes writes to a closed pipe or socket fail with EPIPE instead of killing
// the process, so that every writer decides what a lost reader means.
void ignore_broken_pipe_signal();

// Ends the process at once for a violated invariant: writes `report` and a
// line feed to standard error and aborts, without any clean-up.
[[noreturn]] void internal_fault(std::string_view report);

// Creates a new directory whose path is `prefix` followed by characters
// chosen to make it unique, and sets `path` to it. Returns the OS error.
Status make_unique_directory(const std::string& prefix, std::string& path);

// Writes all of `bytes` to the process's standard output or standard error.
Status write_stdout(std::string_view bytes);
Status write_stderr(std::string_view bytes);

// The first failure of write_stdout in this process, or success: callers
// that print and go on can still end with the error.
Status first_stdout_failure();

// What a thread supervising a child process waits for: a termination signal
// to this process (SIGINT, SIGTERM, SIGHUP), the end of a child, or a wake
// from another thread. Construction blocks these signals in the calling
// thread, and so in every thread it starts afterwards, so that they stay
// pending until wait() takes them; construct it before starting any other
// thread. Children start with no signal blocked. One per process, on the
// thread that constructed it; wake() may be called from any thread. On
// Windows the console's Ctrl-C (2) and Ctrl-Break or closing (15) stand in
// for the signals, and wait() also returns every 50 ms, since the end of a
// child is not announced there.
class SessionEvents {
 public:
  SessionEvents();
  ~SessionEvents();  // restores the calling thread's signal mask
  SessionEvents(const SessionEvents&) = delete;
  SessionEvents& operator=(const SessionEvents&) = delete;

  // Waits until something happened, or `timeout_ms` passed (-1: no limit).
  // Returns the number of the termination signal that came, or 0 for
  // anything else: the caller then looks at what changed.
  int wait(int timeout_ms = -1);

  // Makes wait() return (now, or at its next call).
  static void wake();

 private:
  struct Mask;
  std::unique_ptr<Mask> saved_;
};

// The program's name as usage lines show it, taken from the path it was
// started by (argv[0]): the last path component, and on Windows (where a
// backslash also separates and the system appends ".exe") without a ".exe"
// suffix in any case. Empty when `path` ends in a separator.
std::string program_display_name(std::string_view path);

}  // namespace kmi
