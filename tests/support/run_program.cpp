#include "support/run_program.hpp"

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/os.hpp"
#include "platform/stream.hpp"
#include "support/program_session.hpp"

namespace kmi::testing {

const char* program_path() {
  const char* chosen = std::getenv("KMI_TEST_PROGRAM");
  // A variable that is set but empty counts as not set, and the path compiled in is used.
  return chosen != nullptr && *chosen != '\0' ? chosen : KMI_PROGRAM_PATH;
}

const char* scripted_child_path() {
  const char* chosen = std::getenv("KMI_TEST_SCRIPTED_CHILD");
  return chosen != nullptr && *chosen != '\0' ? chosen : KMI_SCRIPTED_CHILD_PATH;
}

bool program_is_windows_build() {
  const char* windows = std::getenv("KMI_TEST_WINDOWS");
  return windows != nullptr && *windows != '\0';
}

const OsError kBrokenPipe{"Broken pipe (os error 32)", {109, 232, 233}};
const OsError kAddressInUse{"Address already in use (os error 98)", {10048}};
const OsError kNoSuchFile{"No such file or directory (os error 2)", {2, 3}};
const OsError kIsADirectory{"Is a directory (os error 21)", {5}};
const OsError kNotRunnableFolder{"Permission denied (os error 13)", {5, 6}};
const OsError kNotAProgram{"Permission denied (os error 13)", {193}};

bool is_os_error_line(const std::string& text, const std::string& before, const OsError& error,
                      const std::string& after) {
  if (!program_is_windows_build()) return text == before + error.linux_text + after;
  if (!text.starts_with(before) || !text.ends_with(after)) return false;
  const std::string_view middle =
      std::string_view(text).substr(before.size(), text.size() - before.size() - after.size());
  if (middle.find('\n') != std::string_view::npos) return false;
  for (const int code : error.windows_codes) {
    // The opening bracket is part of the suffix, so code 2 does not match a text ending in "(os
    // error 232)". The size test below also demands some wording in front of the suffix.
    const std::string suffix = " (os error " + std::to_string(code) + ")";
    if (middle.size() > suffix.size() && middle.ends_with(suffix)) return true;
  }
  return false;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  // A program that exits without reading its input must make the feeding
  // write fail here, not end the test.
  ignore_broken_pipe_signal();
  ChildOptions child_options;
  child_options.pipe_stderr = true;
  child_options.set_env = options.extra_env;
  child_options.unset_env = options.unset_env;
  // The read end of this pipe is closed before the program starts, so its
  // very first write to standard output already fails.
  Pipe unread;
  if (options.stdout_reader_gone) {
    if (!open_pipe(unread).ok()) throw std::runtime_error("cannot open a pipe");
    unread.read_end.reset();
    child_options.stdout_target = unread.write_end.get();
  }

  ChildProcess child;
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  const Status started = ChildProcess::start(argv[0], args, child, child_options);
  if (!started.ok()) throw std::runtime_error("cannot start " + argv[0] + ": " + started.message());
  // Only after the start, which is given this handle as the child's standard output.
  unread.write_end.reset();

  const Deadline deadline = std::chrono::steady_clock::now() + options.timeout;
  RunResult result;
  // out_ended begins as true because with stdout_reader_gone there may be no output to read, and
  // that must not count as a missed deadline.
  bool out_ended = true, err_ended = false;
  {
    UniqueHandle input = child.take_stdin();
    UniqueHandle output = child.take_stdout();
    UniqueHandle error = child.take_stderr();
    // Feeding and both reads overlap because pipes hold a limited amount: a child blocked on a
    // full standard error would stop reading its input, and each side would wait for the other
    // until the deadline. The threads use the handles and result by reference, so both are joined
    // before the block ends.
    std::thread feeder([&] {
      write_all_until(input.get(), options.stdin_bytes, deadline);
      // Gives the child its end of input; without it a program that reads to the end would not
      // finish.
      input.reset();
    });
    std::thread error_reader([&] { err_ended = read_to_end(error.get(), result.err, deadline); });
    if (output.valid()) out_ended = read_to_end(output.get(), result.out, deadline);
    error_reader.join();
    feeder.join();
  }
  bool killed = false;
  const ChildProcess::ExitStatus exit =
      wait_or_kill(child, out_ended && err_ended ? deadline : Deadline::min(), killed);
  result.timed_out = killed;
  result.status = exit.code.value_or(-1);
  result.signal = exit.signal.value_or(0);
  return result;
}

RunResult run_program(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{program_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, options);
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // "a\n\nb" gives "a", "" and "b"; "a\n" gives only "a", and an empty text gives no lines. A
  // carriage return before the line feed stays in the line.
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace kmi::testing
