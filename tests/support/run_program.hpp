#pragma once

// Runs the built program (or any program) as a child with real pipes: feeds
// its standard input, collects standard output and standard error, and waits,
// killing it after a timeout so that no test can hang. Processes start
// through ChildProcess, like the inspector's children.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kmi::testing {

// The program under test, as built by CMake.
const char* program_path();

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;       // exit status, or -1 when ended by a signal
  int signal = 0;        // the signal that ended it, if any
  bool timed_out = false;
};

struct RunOptions {
  std::string stdin_bytes;               // written, then standard input is closed
  std::vector<std::string> extra_env;    // "NAME=value" added to the environment
  std::vector<std::string> unset_env;    // names removed from the environment
  bool stdout_reader_gone = false;       // standard output is a pipe nobody reads:
                                         // the program's writes fail with EPIPE
  std::chrono::milliseconds timeout{60000};
};

// Runs `argv` (argv[0] is the path to execute, searched in PATH when bare).
// Throws std::runtime_error when it cannot be started.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs the program under test with `args` after its own path.
RunResult run_program(const std::vector<std::string>& args, const RunOptions& options = {});

// The lines of `text`, split at "\n" (a final empty piece is dropped).
std::vector<std::string> split_lines(std::string_view text);

}  // namespace kmi::testing
