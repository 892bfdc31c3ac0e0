#pragma once

// Starting a program as a child process with piped standard input and
// output, and waiting for it to exit. The one way this program and its tests
// start processes.
//
// No shell is involved: the program and its arguments reach the system as
// they are. A bare program name (one without a "/", nor a backslash on
// Windows) is looked up in the directories of PATH here (on Windows also
// with each extension of PATHEXT), so that a missing program is reported as
// "program not found"; a name with a directory part goes to the system
// unchanged. On Windows the arguments are quoted into one command line by
// the rules the C runtime uses to split it again. Every pipe end is kept
// from other children, so the child holds only its own ends and each side
// sees the end of the stream as soon as the other lets go.
//
// A ChildProcess belongs to one thread at a time; the pipe ends it hands out
// may then move to other threads.

#include <optional>
#include <string>
#include <vector>

#include "platform/handle.hpp"
#include "base/status.hpp"

namespace kmi {

struct ChildOptions {
  // Standard error is inherited unless this asks for a pipe (take_stderr).
  bool pipe_stderr = false;
  // When valid, the child's standard output goes to this handle (still
  // owned by the caller) instead of a new pipe, and take_stdout yields
  // nothing. Lets a caller hand the child a pipe that nobody reads.
  NativeHandle stdout_target = kInvalidHandle;
  // "NAME=value" entries set in the child's environment, replacing any
  // inherited entry of that name, and names removed from it. The lookup of
  // a bare program name still uses this process's own PATH.
  std::vector<std::string> set_env;
  std::vector<std::string> unset_env;
  // Ends the child (SIGKILL on Linux) when the thread that started it ends,
  // this process being killed included, so that it can never outlive its
  // parent. Start it from a thread that lives as long as the child should.
  // On Windows every child is in a job object that ends it with this
  // process, so this changes nothing there.
  bool die_with_parent = false;
};

class ChildProcess {
 public:
  // Starts `program` with `args` (not including the program itself as
  // argv[0], which is `program` unchanged). The working directory is
  // inherited, the environment too apart from `options`; signal dispositions
  // and the signal mask start at their defaults in the child, whatever this
  // process set for itself. On failure `child` is left untouched and the
  // Status says why: kNotFound "program not found", kInvalidInput "program
  // path has no file name", or the OS error.
  static Status start(const std::string& program, const std::vector<std::string>& args,
                      ChildProcess& child, const ChildOptions& options = {});

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits for a child that was started and not yet waited for: a child is
  // never left behind unreaped, and never killed.
  ~ChildProcess();

  // The write end of the child's standard input and the read ends of its
  // standard output and (when piped) standard error. Each can be taken once;
  // afterwards it is invalid.
  UniqueHandle take_stdin() { return std::move(stdin_); }
  UniqueHandle take_stdout() { return std::move(stdout_); }
  UniqueHandle take_stderr() { return std::move(stderr_); }

  // The system's process id; -1 when there is no child to wait for.
  int pid() const { return pid_; }

  struct ExitStatus {
    std::optional<int> code;    // set when the child exited
    std::optional<int> signal;  // set when a signal ended it
  };

  // Blocks until the child has exited and reaps it. Returns nothing when
  // there is no child to wait for or the wait failed.
  std::optional<ExitStatus> wait();

  // Reaps the child if it has exited, without blocking. Returns nothing
  // while it runs (or when there is no child).
  std::optional<ExitStatus> try_wait();

  // Ends the child at once (SIGKILL on POSIX, TerminateProcess with exit
  // code 1 on Windows). It must still be waited for.
  void kill();

  // Asks the child to end (SIGTERM on POSIX; on Windows, which has no such
  // request for a console child, as kill()). It must still be waited for.
  void terminate();

 private:
  // Closes the pipe ends still held and waits for the child, if any.
  void release();

  int pid_ = -1;
#ifdef _WIN32
  // The child's process handle, and the job object that holds it: the job
  // ends the child when its last handle closes, even when this process is
  // killed, so that a child never outlives us.
  UniqueHandle process_;
  UniqueHandle job_;
#endif
  UniqueHandle stdin_;
  UniqueHandle stdout_;
  UniqueHandle stderr_;
};

// True once the process `pid`, not necessarily a child of this one, has
// exited (it may still await its parent's wait), polled until `timeout`.
bool process_exited_within(int pid, int timeout_ms);

}  // namespace kmi
