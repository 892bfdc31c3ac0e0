#pragma once

// Starting a program as a child process with piped standard input and output
// and inherited standard error, and waiting for it to exit.
//
// No shell is involved: the program and its arguments reach the system as
// they are. A bare program name (one without a "/") is looked up in the
// directories of PATH here, so that a missing program is reported as
// "program not found"; a name with a directory part goes to the system
// unchanged. Every pipe end is close-on-exec, so the child holds only its
// own two ends and each side sees end-of-file as soon as the other lets go.
//
// A ChildProcess belongs to one thread at a time; the pipe ends it hands out
// may then move to other threads.

#include <optional>
#include <string>
#include <vector>

#include "platform/fd.hpp"
#include "status.hpp"

namespace kmi {

class ChildProcess {
 public:
  // Starts `program` with `args` (not including the program itself as
  // argv[0], which is `program` unchanged). The environment and working
  // directory are inherited; signal dispositions and the signal mask start at
  // their defaults in the child, whatever this process set for itself. On
  // failure `child` is left untouched and the Status says why: "program not
  // found", "program path has no file name", or the system's error text.
  static Status start(const std::string& program, const std::vector<std::string>& args,
                      ChildProcess& child);

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits for a child that was started and not yet waited for: a child is
  // never left behind unreaped, and never killed.
  ~ChildProcess();

  // The write end of the child's standard input and the read end of its
  // standard output. Each can be taken once; afterwards it is invalid.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }

  int pid() const { return pid_; }

  struct ExitStatus {
    std::optional<int> code;    // set when the child exited
    std::optional<int> signal;  // set when a signal ended it
  };

  // Blocks until the child has exited and reaps it. Returns nothing when
  // there is no child to wait for or the wait failed.
  std::optional<ExitStatus> wait();

 private:
  // Closes the pipe ends still held and waits for the child, if any.
  void release();

  int pid_ = -1;
  UniqueFd stdin_;
  UniqueFd stdout_;
};

}  // namespace kmi
