#include "platform/trace_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/handle.hpp"
#include "platform/os.hpp"
#include "platform/stream.hpp"

namespace kmi {

namespace {

std::atomic<bool> g_interrupted{false};

extern "C" void remember_interrupt(int) { g_interrupted.store(true); }

}  // namespace

struct TraceOutput::Handle {
  explicit Handle(int fd) : descriptor(fd) {}
  UniqueHandle descriptor;
};

TraceOutput::TraceOutput(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
TraceOutput::~TraceOutput() = default;

Status TraceOutput::create(const std::string& path, std::unique_ptr<TraceOutput>& out) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Status::failure(path + ": " + os_error_text(errno));
  auto handle = std::make_unique<Handle>(fd);
  // An existing file keeps its mode through O_TRUNC. Only regular files are
  // changed: a device such as /dev/null is not ours to alter.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777) != 0600) {
    if (::fchmod(fd, 0600) != 0) return Status::failure(path + ": " + os_error_text(errno));
  }
  out.reset(new TraceOutput(std::move(handle)));
  return Status::success();
}

Status TraceOutput::append(std::string_view bytes) {
  return write_all(handle_->descriptor.get(), bytes);
}

Status read_small_file(const std::string& path, size_t max, std::string& out, bool& exists) {
  out.clear();
  exists = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Status::success();
    return Status::failure(path + ": " + os_error_text(errno));
  }
  UniqueHandle descriptor(fd);
  exists = true;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    return Status::failure(path + ": " + os_error_text(EISDIR));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Status::failure(path + ": " + os_error_text(errno));
    if (got == 0) return Status::success();
    if (out.size() + static_cast<size_t>(got) > max) {
      return Status::failure(path + ": larger than " + std::to_string(max) + " bytes");
    }
    out.append(buffer, static_cast<size_t>(got));
  }
}

Status create_new_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Status::failure(path + ": " + os_error_text(errno));
  UniqueHandle descriptor(fd);
  const Status status = write_all(fd, bytes);
  if (!status.ok()) {
    ::unlink(path.c_str());
    return Status::failure(path + ": " + status.message());
  }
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
  if (fd < 0) return Status::failure(path + ": " + os_error_text(errno));
  auto handle = std::make_unique<Handle>(fd);
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    return Status::failure(path + ": " + os_error_text(EISDIR));
  }
  out.reset(new TraceInput(std::move(handle)));
  return Status::success();
}

Status TraceInput::read(std::string& out, size_t max, size_t& count) {
  const size_t old_size = out.size();
  out.resize(old_size + max);
  for (;;) {
    const ssize_t got = ::read(handle_->descriptor.get(), out.data() + old_size, max);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      out.resize(old_size);
      count = 0;
      return Status::failure(os_error_text(error));
    }
    out.resize(old_size + static_cast<size_t>(got));
    count = static_cast<size_t>(got);
    return Status::success();
  }
}

Status TraceInput::state(const std::string& path, State& out) {
  out = State{};
  struct stat open_file {};
  if (::fstat(handle_->descriptor.get(), &open_file) != 0) return Status::failure(os_error_text(errno));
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
      return Status::failure(os_error_text(error));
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
