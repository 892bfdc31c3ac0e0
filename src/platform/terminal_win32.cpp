#include "platform/terminal.hpp"

#include <windows.h>

#include <vector>

#include "platform/windows/wide_text.hpp"

namespace kmi {

std::optional<std::string> environment_variable(const char* name) {
  // Through the wide call, so that values reach us as UTF-8 whatever the
  // process's code page is.
  std::wstring wide_name;
  if (!wide_from_utf8(name, wide_name)) return std::nullopt;
  std::vector<wchar_t> value(256);
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      // Zero is both "unset" and "set to the empty text"; the error tells.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) return utf8_from_wide(std::wstring_view(value.data(), length));
    value.resize(length);  // `length` counts the terminating NUL when too small
  }
}

// Whether standard output is a console that shows ANSI colour escapes. A
// console shows them once its virtual-terminal mode is on, which is asked for
// here. A console that refuses (before Windows 10) would print the escapes as
// text, so it counts as no terminal. The NUL device is not a console, though
// _isatty says it is a character device, which is why GetConsoleMode decides.
bool stdout_is_terminal() {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (!GetConsoleMode(output, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool stderr_is_terminal() {
  const HANDLE output = GetStdHandle(STD_ERROR_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  return GetConsoleMode(output, &mode) != 0;
}

}  // namespace kmi
