#pragma once

// Process-wide operating-system facts and switches. Callable from any thread.

#include <string>
#include <string_view>

#include "status.hpp"

namespace kmi {

// The system's description of error code `code` (errno on POSIX), as users
// see it: the system's text followed by " (os error N)".
std::string os_error_text(int code);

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

// The program's name as usage lines show it, taken from the path it was
// started by (argv[0]): the last path component, and on Windows (where a backslash
// also separates and the system appends ".exe") without a ".exe" suffix in
// any case. Empty when `path` ends in a separator.
std::string program_display_name(std::string_view path);

}  // namespace kmi
