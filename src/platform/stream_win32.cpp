#include "platform/stream.hpp"
#include "platform/os.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

// Windows has no poll() for anonymous pipes and they cannot be opened for
// overlapped I/O, so the deadline variants poll: PeekNamedPipe for reads, a
// non-blocking pipe mode for writes. Handles that are not pipes (files) never
// block for long and are read and written directly.

namespace kmi {

namespace {

Status last_error() { return os_error_status(static_cast<int>(GetLastError())); }

// The pipe's writer is gone: the end of the input for a reader. A read from a
// file at its end succeeds with 0 bytes, so needs no such case.
bool is_end_of_input(DWORD error) { return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF; }

// One WriteFile call takes at most a DWORD's worth; keep chunks well below.
constexpr size_t kMaxChunk = size_t{1} << 30;

// Sleeps a little while polling: short at first so that answers come fast,
// longer later so that a long wait costs no CPU to speak of.
void pause(int& round) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 + round / 10, 10)));
  ++round;
}

// Whether `handle` is a console. Only our standard output and error can be
// one where we write, so other handles (a child's pipes, files) are not
// asked, which saves a system call per write on the relays' pipes.
bool is_console(HANDLE handle) {
  if (handle != GetStdHandle(STD_OUTPUT_HANDLE) && handle != GetStdHandle(STD_ERROR_HANDLE))
    return false;
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

// A console shows bytes in its own code page, which is seldom UTF-8; text
// written as UTF-16 shows right whatever the page. Bytes that are not UTF-8
// show as U+FFFD. The text goes in pieces cut between characters; a
// character that one call's bytes split is not joined to the next call's.
Status write_console(HANDLE handle, std::string_view bytes) {
  constexpr size_t kPiece = 16 * 1024;
  std::wstring wide;
  while (!bytes.empty()) {
    size_t size = std::min(bytes.size(), kPiece);
    // Back up over the continuation bytes of a character cut at the end.
    for (size_t back = 0; size < bytes.size() && back < 3 && size > 1 &&
                          (static_cast<unsigned char>(bytes[size]) & 0xC0) == 0x80;
         ++back) {
      --size;
    }
    const std::string_view piece = bytes.substr(0, size);
    bytes.remove_prefix(size);
    const int length = MultiByteToWideChar(CP_UTF8, 0, piece.data(), static_cast<int>(piece.size()),
                                           nullptr, 0);
    if (length <= 0) return last_error();
    wide.resize(static_cast<size_t>(length));
    MultiByteToWideChar(CP_UTF8, 0, piece.data(), static_cast<int>(piece.size()), wide.data(),
                        length);
    std::wstring_view rest(wide);
    while (!rest.empty()) {
      DWORD written = 0;
      if (!WriteConsoleW(handle, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr))
        return last_error();
      if (written == 0) return os_error_status(ERROR_WRITE_FAULT);
      rest.remove_prefix(written);
    }
  }
  return Status::success();
}

}  // namespace

Status read_some(NativeHandle handle, char* buffer, size_t size, size_t& count) {
  DWORD got = 0;
  const DWORD wanted = static_cast<DWORD>(std::min(size, kMaxChunk));
  if (!ReadFile(handle, buffer, wanted, &got, nullptr)) {
    const DWORD error = GetLastError();
    if (!is_end_of_input(error)) return os_error_status(static_cast<int>(error));
    got = 0;
  }
  count = got;
  return Status::success();
}

Status write_all(NativeHandle handle, std::string_view bytes) {
  // WriteFile, not the C runtime's _write: no text-mode translation of line
  // feeds into CR LF. A reader that has gone shows as ERROR_NO_DATA (232) or
  // ERROR_BROKEN_PIPE (109), the counterparts of EPIPE. A console gets the
  // same text as UTF-16; everything else gets the bytes.
  if (is_console(handle)) return write_console(handle, bytes);
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min(bytes.size(), kMaxChunk));
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return last_error();
    if (written == 0) return os_error_status(ERROR_WRITE_FAULT);
    bytes.remove_prefix(written);
  }
  return Status::success();
}

Status write_all(NativeHandle handle, std::string_view first, std::string_view second) {
  // There is no gathered write; one joined write keeps a line and its line
  // feed together for a pipe's reader, as writev does on POSIX.
  constexpr size_t kJoinLimit = 64 * 1024;
  if (first.size() + second.size() <= kJoinLimit) {
    std::string joined;
    joined.reserve(first.size() + second.size());
    joined.append(first).append(second);
    return write_all(handle, joined);
  }
  Status status = write_all(handle, first);
  if (status.ok()) status = write_all(handle, second);
  return status;
}

Status write_all(NativeHandle handle, const std::vector<std::string_view>& pieces) {
  // No gathered write: the pieces are joined into blocks of up to 64 KiB, so
  // that a pipe's reader sees whole lines together as it would on POSIX.
  constexpr size_t kBlock = 64 * 1024;
  std::string block;
  for (const std::string_view piece : pieces) {
    if (!block.empty() && block.size() + piece.size() > kBlock) {
      if (Status status = write_all(handle, block); !status.ok()) return status;
      block.clear();
    }
    if (piece.size() > kBlock) {
      if (Status status = write_all(handle, piece); !status.ok()) return status;
      continue;
    }
    block.append(piece);
  }
  return write_all(handle, block);
}

ReadResult read_some_or_stop(NativeHandle handle, NativeHandle stop, char* buffer, size_t size,
                             size_t& count) {
  // Both are polled with PeekNamedPipe: the stop handle is ready once it
  // holds bytes or its writer has gone; `handle` once it holds bytes or has
  // ended. A handle that is not a pipe is read directly.
  if (stop != kInvalidHandle) {
    for (int round = 0;; pause(round)) {
      DWORD waiting = 0;
      if (!PeekNamedPipe(stop, nullptr, 0, nullptr, &waiting, nullptr) || waiting > 0)
        return ReadResult::kStopped;
      DWORD available = 0;
      if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) {
        if (is_end_of_input(GetLastError())) {
          count = 0;
          return ReadResult::kEnd;
        }
        break;
      }
      if (available > 0) break;
    }
  }
  if (!read_some(handle, buffer, size, count).ok()) return ReadResult::kError;
  return count == 0 ? ReadResult::kEnd : ReadResult::kData;
}

// Windows keeps the pipe that read_some_or_stop already watches: firing
// closes its writer, which the reader's next look at it sees.
struct StopSwitch::State {
  Pipe pipe;
};

StopSwitch::StopSwitch() : state_(std::make_unique<State>()) {
  if (!open_pipe(state_->pipe).ok()) std::abort();
}

StopSwitch::~StopSwitch() = default;

void StopSwitch::fire() { state_->pipe.write_end.reset(); }

uint64_t StopSwitch::interrupted_reads() const { return 0; }

ReadResult read_some_or_stop(NativeHandle handle, StopSwitch* stop, char* buffer, size_t size,
                             size_t& count) {
  const NativeHandle stop_handle =
      stop != nullptr ? stop->state().pipe.read_end.get() : kInvalidHandle;
  return read_some_or_stop(handle, stop_handle, buffer, size, count);
}

bool wait_readable(const std::vector<NativeHandle>& handles, Deadline deadline,
                   std::vector<bool>& ready) {
  ready.assign(handles.size(), false);
  for (int round = 0;;) {
    bool any = false;
    for (size_t i = 0; i < handles.size(); ++i) {
      DWORD available = 0;
      // Bytes waiting, the end of the input, an error, or no pipe at all (a
      // read then does not wait long): each is ready.
      ready[i] = !PeekNamedPipe(handles[i], nullptr, 0, nullptr, &available, nullptr) || available > 0;
      any = any || ready[i];
    }
    if (any) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pause(round);
  }
}

ReadResult read_some_until(NativeHandle handle, std::string& out, Deadline deadline) {
  for (int round = 0;; ) {
    DWORD available = 0;
    if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) {
      const DWORD error = GetLastError();
      if (is_end_of_input(error)) return ReadResult::kEnd;
      if (error != ERROR_INVALID_FUNCTION && error != ERROR_INVALID_HANDLE) return ReadResult::kError;
      break;  // not a pipe: a plain read will not wait long
    }
    if (available > 0) break;
    if (std::chrono::steady_clock::now() >= deadline) return ReadResult::kTimedOut;
    pause(round);
  }
  char buffer[65536];
  size_t count = 0;
  if (!read_some(handle, buffer, sizeof buffer, count).ok()) return ReadResult::kError;
  if (count == 0) return ReadResult::kEnd;
  out.append(buffer, count);
  return ReadResult::kData;
}

bool read_to_end(NativeHandle handle, std::string& out, Deadline deadline) {
  for (;;) {
    switch (read_some_until(handle, out, deadline)) {
      case ReadResult::kData: continue;
      case ReadResult::kEnd: return true;
      case ReadResult::kTimedOut:
      case ReadResult::kError:
      case ReadResult::kStopped: return false;
    }
  }
}

Status write_all_until(NativeHandle handle, std::string_view bytes, Deadline deadline) {
  // In PIPE_NOWAIT mode a write takes what fits in the pipe and returns at
  // once, possibly with nothing written. Handles that are not pipes refuse
  // the mode and are written directly.
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  if (!SetNamedPipeHandleState(handle, &mode, nullptr, nullptr)) return write_all(handle, bytes);
  // A write larger than the room left may take nothing at all (wine does
  // so), so writes are kept small, and halved while nothing goes in.
  constexpr size_t kLargestWrite = 4096;
  size_t limit = kLargestWrite;
  for (int round = 0; !bytes.empty();) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min(bytes.size(), limit));
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return last_error();
    if (written > 0) {
      bytes.remove_prefix(written);
      round = 0;
      limit = kLargestWrite;
      continue;
    }
    if (limit > 1) {
      limit /= 2;
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) return Status::timed_out("write timed out");
    pause(round);
    limit = kLargestWrite;
  }
  return Status::success();
}

}  // namespace kmi
