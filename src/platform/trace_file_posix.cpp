#include "platform/trace_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/handle.hpp"
#include "platform/os.hpp"
#include "platform/stream.hpp"

namespace kmi {

namespace {

std::atomic<bool> g_interrupted{false};

extern "C" void remember_interrupt(int) { g_interrupted.store(true); }

// Why what `mode` describes may not serve as a record or a pin file; empty
// when it may (a regular file or a character device such as /dev/null).
std::string refusal_for(mode_t mode) {
  if (S_ISREG(mode) || S_ISCHR(mode)) return {};
  if (S_ISLNK(mode)) return "is a symbolic link, which is not followed";
  if (S_ISFIFO(mode)) return "is a FIFO (named pipe), not a regular file";
  if (S_ISDIR(mode)) return "is a directory, not a regular file";
  if (S_ISSOCK(mode)) return "is a socket, not a regular file";
  if (S_ISBLK(mode)) return "is a block device, not a regular file";
  return "is not a regular file";
}

// Opens `path` with `flags` and `mode` as open(2) does, but never through a
// symbolic link in its last component and never waiting (a FIFO without a
// reader fails at once), and only when it is a regular file or a character
// device. Sets `missing` when nothing is at the path (ENOENT) and fails
// then too. A refusal says what is at the path.
Status open_checked(const std::string& path, int flags, mode_t mode, UniqueHandle& out,
                    struct stat& info, bool& missing) {
  missing = false;
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    const int error = errno;
    missing = error == ENOENT;
    // ELOOP for a link, ENXIO for a FIFO without a reader, EISDIR, or a
    // refusal of the system's own (protected links in a sticky folder):
    // name what is there when that is why.
    struct stat there {};
    if (!missing && ::lstat(path.c_str(), &there) == 0) {
      const std::string why = refusal_for(there.st_mode);
      if (!why.empty()) return Status::failure(path + ": " + why);
    }
    return os_error_status(error, path);
  }
  UniqueHandle descriptor(fd);
  if (::fstat(fd, &info) != 0) return os_error_status(errno, path);
  const std::string why = refusal_for(info.st_mode);
  if (!why.empty()) return Status::failure(path + ": " + why);
  // Only opening must not wait; a device is then written and read as usual.
  const int status_flags = ::fcntl(fd, F_GETFL);
  if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
    return os_error_status(errno, path);
  }
  out = std::move(descriptor);
  return Status::success();
}

}  // namespace

struct TraceOutput::Handle {
  explicit Handle(UniqueHandle fd) : descriptor(std::move(fd)) {}
  UniqueHandle descriptor;
  bool partial_line = false;
};

TraceOutput::TraceOutput(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
TraceOutput::~TraceOutput() = default;

Status TraceOutput::open(const std::string& path, std::unique_ptr<TraceOutput>& out) {
  UniqueHandle descriptor;
  struct stat info {};
  bool missing = false;
  Status status = open_checked(path, O_WRONLY | O_CREAT | O_APPEND, 0600, descriptor, info, missing);
  if (!status.ok()) return status;
  const int fd = descriptor.get();
  auto handle = std::make_unique<Handle>(std::move(descriptor));
  // An existing file keeps its mode when opened. Only regular files are
  // changed: a device such as /dev/null is not ours to alter.
  if (S_ISREG(info.st_mode)) {
    if ((info.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
      return os_error_status(errno, path);
    }
    // The descriptor only writes: the last byte is read through another,
    // if this file (and no other now at the path) can be read.
    if (info.st_size > 0) {
      const int reader = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (reader >= 0) {
        UniqueHandle closing(reader);
        struct stat same {};
        char last = '\n';
        if (::fstat(reader, &same) == 0 && same.st_dev == info.st_dev && same.st_ino == info.st_ino &&
            ::pread(reader, &last, 1, info.st_size - 1) == 1) {
          handle->partial_line = last != '\n';
        }
      }
    }
  }
  out.reset(new TraceOutput(std::move(handle)));
  return Status::success();
}

Status TraceOutput::append(std::string_view bytes) {
  return write_all(handle_->descriptor.get(), bytes);
}

bool TraceOutput::ends_in_partial_line() const { return handle_->partial_line; }

bool TraceOutput::deleted() const {
  struct stat info {};
  return ::fstat(handle_->descriptor.get(), &info) == 0 && S_ISREG(info.st_mode) &&
         info.st_nlink == 0;
}

Status read_small_file(const std::string& path, size_t max, std::string& out, bool& exists) {
  out.clear();
  exists = false;
  UniqueHandle descriptor;
  struct stat info {};
  bool missing = false;
  Status status = open_checked(path, O_RDONLY, 0, descriptor, info, missing);
  if (missing) return Status::success();
  if (!status.ok()) return status;
  exists = true;
  const int fd = descriptor.get();
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_error_status(errno, path);
    if (got == 0) return Status::success();
    if (out.size() + static_cast<size_t>(got) > max) {
      return Status::failure(path + ": larger than " + std::to_string(max) + " bytes");
    }
    out.append(buffer, static_cast<size_t>(got));
  }
}

Status create_new_file(const std::string& path, std::string_view bytes) {
  // O_EXCL never follows a link and fails on anything already there.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return os_error_status(errno, path);
  UniqueHandle descriptor(fd);
  const Status status = write_all(fd, bytes);
  if (!status.ok()) {
    ::unlink(path.c_str());
    return Status::failure(path + ": " + status.message());
  }
  return Status::success();
}

Status replace_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error_status(errno, path);
  UniqueHandle descriptor(fd);
  // A file that was there keeps its mode through O_CREAT: set it.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::fchmod(fd, 0600) != 0) {
    return os_error_status(errno, path);
  }
  const Status status = write_all(fd, bytes);
  if (!status.ok()) return Status::failure(path + ": " + status.message());
  return Status::success();
}

struct TraceInput::Handle {
  explicit Handle(int fd) : descriptor(fd) {}
  UniqueHandle descriptor;
};

TraceInput::TraceInput(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
TraceInput::~TraceInput() = default;

Status TraceInput::open(const std::string& path, std::unique_ptr<TraceInput>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error_status(errno, path);
  auto handle = std::make_unique<Handle>(fd);
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    return os_error_status(EISDIR, path);
  }
  out.reset(new TraceInput(std::move(handle)));
  return Status::success();
}

Status TraceInput::read(std::string& out, size_t max, size_t& count) {
  const size_t old_size = out.size();
  out.resize(old_size + max);
  const Status status = read(out.data() + old_size, max, count);
  out.resize(old_size + count);
  return status;
}

Status TraceInput::read(char* data, size_t max, size_t& count) {
  for (;;) {
    const ssize_t got = ::read(handle_->descriptor.get(), data, max);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      count = 0;
      return os_error_status(errno);
    }
    count = static_cast<size_t>(got);
    return Status::success();
  }
}

Status TraceInput::state(const std::string& path, State& out) {
  out = State{};
  struct stat open_file {};
  if (::fstat(handle_->descriptor.get(), &open_file) != 0) return os_error_status(errno);
  out.regular = S_ISREG(open_file.st_mode);
  out.size = static_cast<uint64_t>(open_file.st_size);
  struct stat named {};
  if (::stat(path.c_str(), &named) == 0) {
    out.path_names_it = named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
  }
  return Status::success();
}

Status TraceInput::read_at(uint64_t offset, size_t max, std::string& out) {
  out.resize(max);
  size_t have = 0;
  while (have < max) {
    const ssize_t got = ::pread(handle_->descriptor.get(), out.data() + have, max - have,
                                static_cast<off_t>(offset + have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      out.clear();
      return os_error_status(error);
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  out.resize(have);
  return Status::success();
}

void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = remember_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

bool interrupt_requested() { return g_interrupted.load(); }

}  // namespace kmi
