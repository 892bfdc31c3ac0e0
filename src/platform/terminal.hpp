#pragma once

// Facts about the process's surroundings that decide how console output looks.
// Callable from any thread.

#include <optional>
#include <string>

namespace kmi {

// The value of the environment variable `name`, or nothing when it is unset.
std::optional<std::string> environment_variable(const char* name);

// True when standard output is a terminal.
bool stdout_is_terminal();

// True when standard error is a terminal (for progress lines, which a pipe
// never gets).
bool stderr_is_terminal();

}  // namespace kmi
