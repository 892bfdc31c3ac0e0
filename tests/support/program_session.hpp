#pragma once

// Drives a running program step by step through real pipes: write some
// bytes, read a line, keep standard input open while the program works, then
// close it and collect the exit status. Standard error is inherited from the
// test. Every wait has a deadline, after which the program is killed, so no
// test can hang.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kmi::testing {

class ProgramSession {
 public:
  // Starts `argv` (argv[0] is the path to execute, searched in PATH when
  // bare) with `extra_env` ("NAME=value") added to the environment.
  explicit ProgramSession(const std::vector<std::string>& argv,
                          const std::vector<std::string>& extra_env = {});
  ~ProgramSession();
  ProgramSession(const ProgramSession&) = delete;
  ProgramSession& operator=(const ProgramSession&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of `bytes` to the program's standard input. False when the
  // write failed or could not finish before the deadline (the program does
  // not read).
  bool write(std::string_view bytes,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

  // Closes the program's standard input.
  void close_input();

  // The next line of the program's standard output, without its line feed.
  // Nothing at the end of the output or when the deadline passes.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

  // Everything the program still writes until its output ends.
  std::string read_rest(std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

  // True while the program has not exited.
  bool running();

  // Waits for the program to exit, killing it when the deadline passes.
  // Returns its exit status, or -1 when a signal ended it.
  int wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;  // output read; handed out from `start_` on
  size_t start_ = 0;
  bool output_ended_ = false;
  std::optional<int> status_;
};

// True once process `pid` has exited (a zombie not yet reaped by its parent,
// or gone), polled until `timeout`.
bool wait_until_exited(pid_t pid, std::chrono::milliseconds timeout);

}  // namespace kmi::testing
