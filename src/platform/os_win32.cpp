#include "platform/os.hpp"

#include <windows.h>

#include <cstdlib>

#include "platform/handle.hpp"
#include "platform/stream.hpp"
#include "platform/uuid.hpp"
#include "platform/windows/wide_text.hpp"

// On Windows the error codes handed around by this module and its callers
// are the system's own (GetLastError), not C runtime errno values.

namespace kmi {

std::string os_error_text(int code) {
  wchar_t buffer[512];
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  std::wstring_view wide(buffer, length);
  // The system's texts end with ".\r\n"; the line break is ours to add.
  while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' '))
    wide.remove_suffix(1);
  std::string result = wide.empty() ? std::string("Unknown error") : utf8_from_wide(wide);
  result += " (os error ";
  result += std::to_string(code);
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
  std::abort();  // not reached: TerminateProcess on ourselves does not return
}

Status make_unique_directory(const std::string& prefix, std::string& path) {
  // Random names, tried until one is free; CreateDirectoryW fails rather than
  // reuse an existing directory, so the one made is ours alone.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = prefix + new_uuid_upper().substr(0, 8);
    std::wstring wide;
    if (!wide_from_utf8(candidate, wide)) return Status::invalid_input("path is not valid UTF-8");
    if (CreateDirectoryW(wide.c_str(), nullptr)) {
      path = candidate;
      return Status::success();
    }
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS) return Status::os_error(static_cast<int>(error));
  }
  return Status::os_error(ERROR_ALREADY_EXISTS);
}

Status write_stdout(std::string_view bytes) { return write_all(standard_output(), bytes); }

Status write_stderr(std::string_view bytes) { return write_all(standard_error(), bytes); }

std::string program_display_name(std::string_view path) {
  // Either separator may appear in a Windows path, and the ".exe" that the
  // system requires is noise in a usage line.
  const size_t separator = path.find_last_of("/\\");
  std::string name(separator == std::string_view::npos ? path : path.substr(separator + 1));
  constexpr std::string_view kSuffix = ".exe";
  if (name.size() > kSuffix.size()) {
    const std::string_view tail = std::string_view(name).substr(name.size() - kSuffix.size());
    bool same = true;
    for (size_t i = 0; i < kSuffix.size(); ++i)
      same = same && (tail[i] | 0x20) == kSuffix[i];
    if (same) name.resize(name.size() - kSuffix.size());
  }
  return name;
}

}  // namespace kmi
