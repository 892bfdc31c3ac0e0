#include "platform/os.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>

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

Status os_error_status(int code) { return Status::os_error(code, os_error_text(code)); }

Status os_error_status(int code, const std::string& subject) {
  return Status::os_error(code, subject + ": " + os_error_text(code));
}

void open_missing_standard_streams() {
  // A process started without a standard stream has none (NULL), or a
  // handle that names nothing (what wine passes for a closed descriptor);
  // give it the NUL device so that writes to it succeed and go nowhere, as
  // on POSIX.
  const DWORD streams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (const DWORD stream : streams) {
    const HANDLE current = GetStdHandle(stream);
    if (current != nullptr && current != INVALID_HANDLE_VALUE &&
        (GetFileType(current) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR))
      continue;
    const HANDLE nul = CreateFileW(L"NUL", stream == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
    if (nul != INVALID_HANDLE_VALUE) SetStdHandle(stream, nul);
  }
}

void exit_now(int status) {
  // TerminateProcess runs no exit handlers and no DLL detach code.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  std::abort();  // not reached
}

unsigned usable_processors() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
    unsigned count = 0;
    for (; process_mask != 0; process_mask &= process_mask - 1) ++count;
    return count;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return std::max<unsigned>(1, info.dwNumberOfProcessors);
}

// Windows has no SIGPIPE; the number is the one POSIX systems use, so that a
// lost reader gives the same exit status (141) everywhere.
int broken_pipe_signal_number() { return 13; }

namespace {

// The code of the first failed write_stdout; 0 while none failed.
std::atomic<int> stdout_failure{0};

// Set by the console's control handler and by wake(); SessionEvents::wait
// waits on it. Auto-reset: one wait takes one wake.
HANDLE session_event() {
  static const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return event;
}

// The termination "signal" the console delivered, by its POSIX number (2 for
// Ctrl-C, 15 for Ctrl-Break and the console closing); 0 when none is pending.
std::atomic<int> pending_signal{0};

BOOL WINAPI on_console_event(DWORD event) {
  int number = 0;
  if (event == CTRL_C_EVENT) number = 2;
  if (event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) number = 15;
  if (number == 0) return FALSE;
  pending_signal.store(number);
  SetEvent(session_event());
  return TRUE;
}

}  // namespace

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
    if (error != ERROR_ALREADY_EXISTS) return os_error_status(static_cast<int>(error));
  }
  return os_error_status(ERROR_ALREADY_EXISTS);
}

Status write_stdout(std::string_view bytes) {
  Status status = write_all(standard_output(), bytes);
  if (!status.ok()) {
    int none = 0;
    stdout_failure.compare_exchange_strong(
        none, status.os_code() != 0 ? status.os_code() : static_cast<int>(ERROR_WRITE_FAULT));
  }
  return status;
}

Status first_stdout_failure() {
  const int code = stdout_failure.load();
  return code == 0 ? Status::success() : os_error_status(code);
}

// Windows has no signals to block: the console's control handler stands in
// for SIGINT and SIGTERM, and a child's end is not announced, so wait() wakes
// at least every 50 ms for the caller to look at what changed.
struct SessionEvents::Mask {};

SessionEvents::SessionEvents() : saved_(std::make_unique<Mask>()) {
  session_event();
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

SessionEvents::~SessionEvents() { SetConsoleCtrlHandler(on_console_event, FALSE); }

int SessionEvents::wait(int timeout_ms) {
  constexpr int kLookAgainMs = 50;
  const int slice = timeout_ms < 0 ? kLookAgainMs : std::min(timeout_ms, kLookAgainMs);
  if (pending_signal.load() == 0) WaitForSingleObject(session_event(), static_cast<DWORD>(slice));
  return pending_signal.exchange(0);
}

void SessionEvents::wake() { SetEvent(session_event()); }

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
