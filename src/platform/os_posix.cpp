#include "platform/os.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include "platform/handle.hpp"
#include "platform/stream.hpp"

namespace kmi {

std::string os_error_text(int code) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  std::string result(text);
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
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open takes the lowest free descriptor, which is this one.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

void exit_now(int status) { ::_exit(status); }

namespace {

// The signals a session waits for. wake() sends SIGCHLD as well: the waiter
// looks at what changed either way, and a stray one, ignored by default, can
// never end the process, even after the mask is restored.
sigset_t session_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::sigaddset(&set, signal);
  return set;
}

}  // namespace

struct SessionEvents::Mask {
  sigset_t set;
};

SessionEvents::SessionEvents() : saved_(std::make_unique<Mask>()) {
  const sigset_t set = session_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, &saved_->set);
}

SessionEvents::~SessionEvents() {
  ::pthread_sigmask(SIG_SETMASK, &saved_->set, nullptr);
}

int SessionEvents::wait(int timeout_ms) {
  const sigset_t set = session_signals();
  siginfo_t info;
  int signal;
  if (timeout_ms < 0) {
    do {
      signal = ::sigwaitinfo(&set, &info);
    } while (signal < 0 && errno == EINTR);
  } else {
    const timespec timeout = {timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000};
    signal = ::sigtimedwait(&set, &info, &timeout);
  }
  if (signal == SIGINT || signal == SIGTERM || signal == SIGHUP) return signal;
  return 0;
}

void SessionEvents::wake() { ::kill(::getpid(), SIGCHLD); }

unsigned usable_processors() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

int broken_pipe_signal_number() { return SIGPIPE; }

void ignore_broken_pipe_signal() { std::signal(SIGPIPE, SIG_IGN); }

void internal_fault(std::string_view report) {
  std::string line(report);
  line += '\n';
  write_stderr(line);
  std::abort();
}

Status make_unique_directory(const std::string& prefix, std::string& path) {
  std::string pattern = prefix + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return os_error_status(errno);
  path = std::move(pattern);
  return Status::success();
}

namespace {

// errno of the first failed write_stdout; 0 while none failed.
std::atomic<int> stdout_failure{0};

}  // namespace

Status write_stdout(std::string_view bytes) {
  Status status = write_all(standard_output(), bytes);
  if (!status.ok()) {
    int none = 0;
    stdout_failure.compare_exchange_strong(none, status.os_code() != 0 ? status.os_code() : EIO);
  }
  return status;
}

Status first_stdout_failure() {
  const int code = stdout_failure.load();
  return code == 0 ? Status::success() : os_error_status(code);
}

Status write_stderr(std::string_view bytes) { return write_all(standard_error(), bytes); }

std::string program_display_name(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace kmi
