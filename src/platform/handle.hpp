#pragma once

// The operating system's name for an open stream (a pipe end, a file, a
// standard stream) and its one owner.
//
// NativeHandle is a file descriptor on POSIX and a HANDLE on Windows. Code
// outside src/platform/ passes it around and hands it back to the platform
// layer, never looking inside. UniqueHandle owns one and closes it when the
// owner lets go. Callable from any thread; one owner at a time.

#include <utility>

#include "base/status.hpp"

namespace kmi {

#ifdef _WIN32
using NativeHandle = void*;
inline const NativeHandle kInvalidHandle = reinterpret_cast<void*>(-1);  // INVALID_HANDLE_VALUE
#else
using NativeHandle = int;
inline constexpr NativeHandle kInvalidHandle = -1;
#endif

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(NativeHandle handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept
      : handle_(std::exchange(other.handle_, kInvalidHandle)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, kInvalidHandle);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  NativeHandle get() const { return handle_; }
  bool valid() const { return handle_ != kInvalidHandle; }
  // Closes the handle now, if one is held.
  void reset();

 private:
  NativeHandle handle_ = kInvalidHandle;
};

// The process's own standard streams. Not owned: nobody closes them.
NativeHandle standard_input();
NativeHandle standard_output();
NativeHandle standard_error();

// A pipe: bytes written to `write_end` come out of `read_end`.
struct Pipe {
  UniqueHandle read_end;
  UniqueHandle write_end;
};

// Opens a pipe whose ends are not inherited by child processes (each child
// gets only the ends it is explicitly given). Returns the OS error on failure.
Status open_pipe(Pipe& pipe);

}  // namespace kmi
