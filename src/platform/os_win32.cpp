#include "platform/os.hpp"

#include <windows.h>
#include <io.h>

#include <algorithm>

#include "platform/windows/wide_text.hpp"

// On Windows the error numbers handed around by this module and its callers
// are the system's own codes (GetLastError), not C runtime errno values.

namespace kmi {

std::string os_error_text(int error_number) {
  wchar_t buffer[512];
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(error_number), 0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  std::wstring_view wide(buffer, length);
  // The system's texts end with ".\r\n"; the line break is ours to add.
  while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' '))
    wide.remove_suffix(1);
  std::string result = wide.empty() ? std::string("Unknown error") : utf8_from_wide(wide);
  result += " (os error ";
  result += std::to_string(error_number);
  result += ')';
  return result;
}

// Windows has no SIGPIPE: a write to a pipe whose reader has gone already
// fails with ERROR_NO_DATA (232) or ERROR_BROKEN_PIPE (109).
void ignore_broken_pipe_signal() {}

void internal_fault(std::string_view report) {
  std::string line(report);
  line += '\n';
  write_stderr(line);
  // abort() in the C runtime adds its own message about "an unusual way";
  // ending here gives the same status (3) with our report alone.
  TerminateProcess(GetCurrentProcess(), 3);
  // TerminateProcess on ourselves does not return; this satisfies [[noreturn]].
  std::abort();
}

namespace {

int write_all_to(HANDLE handle, std::string_view bytes) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  // WriteFile, not the C runtime's _write: no text-mode translation of line
  // feeds into CR LF, and the system's error code when it fails.
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr))
      return static_cast<int>(GetLastError());
    if (written == 0) return ERROR_WRITE_FAULT;
    bytes.remove_prefix(written);
  }
  return 0;
}

}  // namespace

int write_all(int fd, std::string_view bytes) {
  return write_all_to(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), bytes);
}

int write_stdout(std::string_view bytes) {
  return write_all_to(GetStdHandle(STD_OUTPUT_HANDLE), bytes);
}

int write_stderr(std::string_view bytes) {
  return write_all_to(GetStdHandle(STD_ERROR_HANDLE), bytes);
}

}  // namespace kmi
