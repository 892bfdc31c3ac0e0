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

// The program under test: as built by CMake, or the one named by the
// environment variable KMI_TEST_PROGRAM when set (for example a wrapper that
// runs the Windows .exe under wine).
const char* program_path();

// The scripted stand-in MCP server (tests/helpers) that `inspect` starts in
// the end-to-end tests: as built by CMake, or the path in
// KMI_TEST_SCRIPTED_CHILD when set (the Windows build of it, as the .exe
// under wine must see it).
const char* scripted_child_path();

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
