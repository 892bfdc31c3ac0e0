#pragma once

// Drives a running program step by step through real pipes: write some
// bytes, read a line, keep standard input open while the program works, then
// close it and collect the exit status. Standard error is inherited from the
// test unless asked for. Every wait has a deadline, after which the program
// is killed, so no test can hang. Processes start through ChildProcess.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/stream.hpp"

namespace kmi::testing {

struct SessionOptions {
  std::vector<std::string> extra_env;  // "NAME=value" set in the environment
  std::vector<std::string> unset_env;  // names removed from the environment
  bool pipe_stderr = false;            // collect standard error (read_error_rest)
};

class ProgramSession {
 public:
  // Starts `argv` (argv[0] is the path to execute, searched in PATH when
  // bare). Throws std::runtime_error when it cannot be started.
  explicit ProgramSession(const std::vector<std::string>& argv, SessionOptions options = {});
  ProgramSession(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env);
  ~ProgramSession();
  ProgramSession(const ProgramSession&) = delete;
  ProgramSession& operator=(const ProgramSession&) = delete;

  // The system's process id, while the program has not been waited for.
  int pid() const { return child_.pid(); }

  // Writes all of `bytes` to the program's standard input. False when the
  // write failed or could not finish before the deadline (the program does
  // not read).
  bool write(std::string_view bytes,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

  // Waits until the program has read every byte written to its standard
  // input so far (the pipe holds none). False when it has not by the
  // deadline. A test that writes a line in parts calls it between them to
  // make the program read the parts in reads of their own.
  bool await_input_read(std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

  // Closes the program's standard input.
  void close_input();

  // Closes the read end of the program's standard output: it has no reader
  // from now on.
  void close_output() { output_.reset(); }

  // The next line of the program's standard output, without its line feed.
  // Nothing at the end of the output or when the deadline passes.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

  // Everything the program still writes until its output ends.
  std::string read_rest(std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

  // Everything the program wrote to its standard error until it ends (only
  // with pipe_stderr; read it after the program has stopped, or it may fill).
  std::string read_error_rest(std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

  // Appends to `text` what the program writes to its standard error until
  // `text` holds `wanted` (true) or the deadline passes or the stream ends
  // (false). Only with pipe_stderr; for a program that keeps running.
  bool read_error_until(std::string& text, std::string_view wanted,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

  // True while the program has not exited.
  bool running();

  // Ends the program at once and reaps it.
  void kill();

  // Waits for the program to exit, killing it when the deadline passes.
  // Returns its exit status, or -1 when a signal ended it.
  int wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

 private:
  ChildProcess child_;
  UniqueHandle input_;
  UniqueHandle output_;
  UniqueHandle error_;
  std::string pending_;  // output read; handed out from `start_` on
  size_t start_ = 0;
  bool output_ended_ = false;
  std::optional<int> status_;
};

// Waits for `child` to exit until `deadline`, then kills it (setting
// `killed`) and waits for that. Returns how it ended.
ChildProcess::ExitStatus wait_or_kill(ChildProcess& child, Deadline deadline, bool& killed);

}  // namespace kmi::testing
