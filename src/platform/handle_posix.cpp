/*
 * Implements handle ownership, the standard streams and pipes on POSIX descriptors.
 */
#include "platform/handle.hpp"
#include "platform/os.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kmi {

void UniqueHandle::reset() {
  if (handle_ >= 0) ::close(handle_);
  // Without this, a later reset or the destructor would close a number the system may have reused.
  handle_ = kInvalidHandle;
}

NativeHandle standard_input() { return STDIN_FILENO; }
NativeHandle standard_output() { return STDOUT_FILENO; }
NativeHandle standard_error() { return STDERR_FILENO; }

Status open_pipe(Pipe& pipe) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return os_error_status(errno);
  pipe.read_end = UniqueHandle(ends[0]);
  pipe.write_end = UniqueHandle(ends[1]);
  return Status::success();
}

}  // namespace kmi
