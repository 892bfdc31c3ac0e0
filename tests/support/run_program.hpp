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

// Whether the program under test is the Windows build (run under wine):
// KMI_TEST_WINDOWS is set, as scripts/test-windows sets it.
bool program_is_windows_build();

// An operating-system error as the program describes it: the system's text
// and " (os error N)". On Linux that is `linux_text`, exactly. The Windows
// build words it with the system's own texts (FormatMessage), which differ
// between Windows versions and wine, so there any one-line text followed by
// " (os error N)" passes, N being one of the codes Windows gives for it.
struct OsError {
  const char* linux_text;
  std::vector<int> windows_codes;
};
// A write to a pipe whose reader has gone: ERROR_BROKEN_PIPE, ERROR_NO_DATA,
// and ERROR_PIPE_NOT_CONNECTED (which wine gives for a Linux pipe).
extern const OsError kBrokenPipe;
// Binding a port another socket holds: WSAEADDRINUSE.
extern const OsError kAddressInUse;
// A path that leads nowhere: ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND.
extern const OsError kNoSuchFile;
// Opening a folder as a file: ERROR_ACCESS_DENIED.
extern const OsError kIsADirectory;
// Running a folder: ERROR_ACCESS_DENIED (ERROR_INVALID_HANDLE under wine).
extern const OsError kNotRunnableFolder;
// Running a file that is no program (on Linux one without execute
// permission): ERROR_BAD_EXE_FORMAT.
extern const OsError kNotAProgram;

// Whether `text` is `before`, the description of `error`, then `after`.
bool is_os_error_line(const std::string& text, const std::string& before, const OsError& error,
                      const std::string& after);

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
