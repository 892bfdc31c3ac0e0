#include "platform/child_process.hpp"
#include "platform/os.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace kmi {

namespace {

// A pipe end must not sit on descriptors 0 to 2, or the child's dup2 onto its
// standard streams could overwrite one pipe end with another. That happens
// only when this process was started with a standard stream closed.
Status move_above_standard_streams(UniqueHandle& fd) {
  if (fd.get() > STDERR_FILENO) return Status::success();
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return os_error_status(errno);
  fd = UniqueHandle(moved);
  return Status::success();
}

Status make_pipe(Pipe& pipe) {
  Status status = open_pipe(pipe);
  if (status.ok()) status = move_above_standard_streams(pipe.read_end);
  if (status.ok()) status = move_above_standard_streams(pipe.write_end);
  return status;
}

bool is_executable_file(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The directories that a bare program name is looked up in: PATH, or the
// system's default search path when PATH is not set.
std::string search_path() {
  if (const char* path = ::getenv("PATH")) return path;
  const size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size == 0) return "/bin:/usr/bin";
  std::string path(size, '\0');
  ::confstr(_CS_PATH, path.data(), size);
  path.resize(size - 1);
  return path;
}

// Finds a bare program name in the search path. An empty directory entry
// means the current directory, as in the shell.
std::optional<std::string> find_in_path(const std::string& name) {
  const std::string path = search_path();
  size_t start = 0;
  while (true) {
    const size_t end = path.find(':', start);
    const std::string_view dir =
        std::string_view(path).substr(start, end == std::string::npos ? end : end - start);
    std::string candidate = dir.empty() ? "./" : std::string(dir) + "/";
    candidate += name;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

// Owns the spawn attributes and file actions for the length of one start.
class SpawnSettings {
 public:
  SpawnSettings() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  ~SpawnSettings() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// This process's environment with `options` applied.
std::vector<std::string> child_environment(const ChildOptions& options) {
  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view name = name_of(*entry);
    bool keep = true;
    for (const std::string& unset : options.unset_env) keep = keep && name != unset;
    for (const std::string& set : options.set_env) keep = keep && name != name_of(set);
    if (keep) result.emplace_back(*entry);
  }
  result.insert(result.end(), options.set_env.begin(), options.set_env.end());
  return result;
}

// Writes errno to `fd` and ends the child of a failed start. Only
// async-signal-safe calls: the parent may have other threads.
[[noreturn]] void fail_in_child(int fd) {
  const int error = errno;
  ssize_t ignored = ::write(fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// fork and exec with the death signal set in between, which posix_spawn
// cannot do. The child reports a failed exec through a pipe that closes at a
// successful one. `stdin_fd` and `stdout_fd` go to descriptors 0 and 1,
// `stderr_fd` to 2 unless it is -1.
Status fork_exec_dying_with_parent(const std::string& path, char* const* argv, char* const* envp,
                                   int stdin_fd, int stdout_fd, int stderr_fd, pid_t& pid) {
  Pipe report;
  if (Status status = open_pipe(report); !status.ok()) return status;
  const pid_t parent = ::getpid();
  const pid_t forked = ::fork();
  if (forked < 0) return os_error_status(errno);
  if (forked == 0) {
    const int out = report.write_end.get();
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(out);
    // The parent may have ended before the death signal was set.
    if (::getppid() != parent) ::_exit(127);
    if (::dup2(stdin_fd, STDIN_FILENO) < 0 || ::dup2(stdout_fd, STDOUT_FILENO) < 0 ||
        (stderr_fd >= 0 && ::dup2(stderr_fd, STDERR_FILENO) < 0)) {
      fail_in_child(out);
    }
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &defaults, nullptr);
    sigset_t empty;
    ::sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execve(path.c_str(), argv, envp);
    fail_in_child(out);
  }
  report.write_end.reset();
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report.read_end.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof error)) {
    int ignored;
    ::waitpid(forked, &ignored, 0);
    return os_error_status(error, path);
  }
  pid = forked;
  return Status::success();
}

}  // namespace

Status ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                           ChildProcess& child, const ChildOptions& options) {
  if (program.empty()) return Status::invalid_input("program path has no file name");
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    std::optional<std::string> found = find_in_path(program);
    if (!found) return Status::not_found("program not found");
    path = std::move(*found);
  }

  const bool own_stdout = options.stdout_target == kInvalidHandle;
  Pipe input, output, error;
  Status status = make_pipe(input);
  if (status.ok() && own_stdout) status = make_pipe(output);
  if (status.ok() && options.pipe_stderr) status = make_pipe(error);
  if (!status.ok()) return status;

  SpawnSettings settings;
  // dup2 clears close-on-exec on the copies, so the child keeps exactly its
  // standard streams; every other pipe end closes at exec.
  ::posix_spawn_file_actions_adddup2(&settings.actions_, input.read_end.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(
      &settings.actions_, own_stdout ? output.write_end.get() : options.stdout_target, STDOUT_FILENO);
  if (options.pipe_stderr)
    ::posix_spawn_file_actions_adddup2(&settings.actions_, error.write_end.get(), STDERR_FILENO);
  // This process ignores SIGPIPE so that lost readers become write errors;
  // the child gets the usual default, as if started from a shell.
  sigset_t defaults, empty;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::sigemptyset(&empty);
  ::posix_spawnattr_setsigdefault(&settings.attributes_, &defaults);
  ::posix_spawnattr_setsigmask(&settings.attributes_, &empty);
  ::posix_spawnattr_setflags(&settings.attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const bool own_environment = options.set_env.empty() && options.unset_env.empty();
  const std::vector<std::string> environment =
      own_environment ? std::vector<std::string>() : child_environment(options);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  char* const* child_env = own_environment ? environ : envp.data();
  if (options.die_with_parent) {
    Status forked = fork_exec_dying_with_parent(
        path, argv.data(), child_env, input.read_end.get(),
        own_stdout ? output.write_end.get() : options.stdout_target,
        options.pipe_stderr ? error.write_end.get() : -1, pid);
    if (!forked.ok()) return forked;
  } else {
    const int spawn_error = ::posix_spawn(&pid, path.c_str(), &settings.actions_,
                                          &settings.attributes_, argv.data(), child_env);
    if (spawn_error != 0) return os_error_status(spawn_error, path);
  }

  // The child's ends close here, in this process, as the pipes go out of scope.
  ChildProcess started;
  started.pid_ = pid;
  started.stdin_ = std::move(input.write_end);
  started.stdout_ = std::move(output.read_end);
  started.stderr_ = std::move(error.read_end);
  child = std::move(started);
  return Status::success();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  // Close our ends first so that a child reading its input sees the end.
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  wait();
}

namespace {

ChildProcess::ExitStatus exit_status_of(int raw) {
  ChildProcess::ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

}  // namespace

std::optional<ChildProcess::ExitStatus> ChildProcess::wait() {
  if (pid_ <= 0) return std::nullopt;
  int raw = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &raw, 0);
  } while (rc < 0 && errno == EINTR);
  pid_ = -1;
  if (rc < 0) return std::nullopt;
  return exit_status_of(raw);
}

std::optional<ChildProcess::ExitStatus> ChildProcess::try_wait() {
  if (pid_ <= 0) return std::nullopt;
  int raw = 0;
  const pid_t rc = ::waitpid(pid_, &raw, WNOHANG);
  if (rc == 0) return std::nullopt;
  pid_ = -1;
  if (rc < 0) return std::nullopt;
  return exit_status_of(raw);
}

void ChildProcess::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

void ChildProcess::terminate() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
}

bool process_exited_within(int pid, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!stat || !std::getline(stat, text)) return true;  // gone
    // The state follows the command name, which is in parentheses.
    const size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace kmi
