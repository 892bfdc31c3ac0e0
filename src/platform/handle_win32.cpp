#include "platform/handle.hpp"
#include "platform/os.hpp"

#include <windows.h>

namespace kmi {

void UniqueHandle::reset() {
  if (handle_ != kInvalidHandle && handle_ != nullptr) CloseHandle(handle_);
  handle_ = kInvalidHandle;
}

NativeHandle standard_input() { return GetStdHandle(STD_INPUT_HANDLE); }
NativeHandle standard_output() { return GetStdHandle(STD_OUTPUT_HANDLE); }
NativeHandle standard_error() { return GetStdHandle(STD_ERROR_HANDLE); }

Status open_pipe(Pipe& pipe) {
  // No SECURITY_ATTRIBUTES: both ends are created non-inheritable. A child
  // gets its ends through an explicit handle list (child_process_win32.cpp).
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, 0))
    return os_error_status(static_cast<int>(GetLastError()));
  pipe.read_end = UniqueHandle(read_end);
  pipe.write_end = UniqueHandle(write_end);
  return Status::success();
}

}  // namespace kmi
