#pragma once

// Process-wide operating-system facts and switches. Callable from any thread.

#include <string>
#include <string_view>

namespace kmi {

// The descriptors of the process's standard input and output.
inline constexpr int kStandardInputFd = 0;
inline constexpr int kStandardOutputFd = 1;

// The system's description of errno value `error_number`, as users see it:
// the strerror text followed by " (os error N)".
std::string os_error_text(int error_number);

// Makes writes to a closed pipe or socket fail with EPIPE instead of killing
// the process, so that every writer decides what a lost reader means.
void ignore_broken_pipe_signal();

// Ends the process at once for a violated invariant: writes `report` and a
// line feed to standard error and aborts, without any clean-up.
[[noreturn]] void internal_fault(std::string_view report);

// Writes all of `bytes` to the file descriptor, retrying short writes and
// interruptions. Returns 0 on success or the errno value of the failure.
int write_all(int fd, std::string_view bytes);

// write_all to the process's standard output or standard error.
int write_stdout(std::string_view bytes);
int write_stderr(std::string_view bytes);

}  // namespace kmi
