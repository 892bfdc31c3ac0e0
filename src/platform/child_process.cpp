#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/os.hpp"

extern char** environ;

namespace kmi {

namespace {

// A pipe end must not sit on descriptors 0 to 2, or the child's dup2 onto its
// standard streams could overwrite one pipe end with another. That happens
// only when this process was started with a standard stream closed.
Status move_above_standard_streams(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return Status::success();
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return Status::failure(os_error_text(errno));
  fd = UniqueFd(moved);
  return Status::success();
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Status make_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Status::failure(os_error_text(errno));
  pipe.read_end = UniqueFd(fds[0]);
  pipe.write_end = UniqueFd(fds[1]);
  Status status = move_above_standard_streams(pipe.read_end);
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

}  // namespace

Status ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                           ChildProcess& child) {
  if (program.empty()) return Status::failure("program path has no file name");
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    std::optional<std::string> found = find_in_path(program);
    if (!found) return Status::failure("program not found");
    path = std::move(*found);
  }

  Pipe input, output;
  Status status = make_pipe(input);
  if (status.ok()) status = make_pipe(output);
  if (!status.ok()) return status;

  SpawnSettings settings;
  // dup2 clears close-on-exec on the copies, so the child keeps exactly its
  // standard input and output; every other pipe end closes at exec.
  ::posix_spawn_file_actions_adddup2(&settings.actions_, input.read_end.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&settings.actions_, output.write_end.get(), STDOUT_FILENO);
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

  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, path.c_str(), &settings.actions_, &settings.attributes_,
                                  argv.data(), environ);
  if (error != 0) return Status::failure(os_error_text(error));

  // The child's ends close here, in this process, as the pipes go out of scope.
  ChildProcess started;
  started.pid_ = pid;
  started.stdin_ = std::move(input.write_end);
  started.stdout_ = std::move(output.read_end);
  child = std::move(started);
  return Status::success();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  // Close our ends first so that a child reading its input sees the end.
  stdin_.reset();
  stdout_.reset();
  wait();
}

std::optional<ChildProcess::ExitStatus> ChildProcess::wait() {
  if (pid_ <= 0) return std::nullopt;
  int raw = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &raw, 0);
  } while (rc < 0 && errno == EINTR);
  pid_ = -1;
  if (rc < 0) return std::nullopt;
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

}  // namespace kmi
