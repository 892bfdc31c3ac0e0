/*
 * Asks the C library anew on each call and keeps no state: getenv for variables, isatty on the
 * standard descriptors for terminals.
 */
#include "platform/terminal.hpp"

#include <cstdlib>
#include <unistd.h>

namespace kmi {

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace kmi
