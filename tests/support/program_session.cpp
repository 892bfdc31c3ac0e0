#include "support/program_session.hpp"

#include <sys/ioctl.h>

#include <stdexcept>
#include <thread>

#include "platform/os.hpp"

namespace kmi::testing {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

ChildProcess::ExitStatus wait_or_kill(ChildProcess& child, Deadline deadline, bool& killed) {
  killed = false;
  for (;;) {
    // Tried before the deadline is looked at, so a child that has already exited is reported with
    // its own status and not killed, even when the deadline lies in the past.
    if (std::optional<ChildProcess::ExitStatus> exit = child.try_wait()) return *exit;
    if (child.pid() < 0) return {};  // nothing to wait for
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  killed = true;
  child.kill();
  return child.wait().value_or(ChildProcess::ExitStatus{});
}

ProgramSession::ProgramSession(const std::vector<std::string>& argv,
                               const std::vector<std::string>& extra_env)
    : ProgramSession(argv, SessionOptions{extra_env, {}, false}) {}

ProgramSession::ProgramSession(const std::vector<std::string>& argv, SessionOptions options) {
  // The test writes to a program that may be gone; that must be a failed
  // write here, not the death of the test.
  ignore_broken_pipe_signal();
  ChildOptions child_options;
  child_options.pipe_stderr = options.pipe_stderr;
  child_options.set_env = std::move(options.extra_env);
  child_options.unset_env = std::move(options.unset_env);
  // argv must hold at least the program's path, as argv[0] is used unchecked.
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  const Status started = ChildProcess::start(argv[0], args, child_, child_options);
  if (!started.ok()) throw std::runtime_error("cannot start " + argv[0] + ": " + started.message());
  input_ = child_.take_stdin();
  output_ = child_.take_stdout();
  error_ = child_.take_stderr();
}

ProgramSession::~ProgramSession() {
  // Comes before the wait: a program that reads until end of input can then finish by itself
  // within the ten seconds, where otherwise it would be killed.
  input_.reset();
  if (!status_) wait(std::chrono::milliseconds(10000));
}

bool ProgramSession::write(std::string_view bytes, std::chrono::milliseconds timeout) {
  if (!input_.valid()) return false;
  return write_all_until(input_.get(), bytes, Clock::now() + timeout).ok();
}

bool ProgramSession::await_input_read(std::chrono::milliseconds timeout) {
  if (!input_.valid()) return false;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // A pipe answers FIONREAD on either end with the bytes it holds.
    int waiting = 0;
    if (::ioctl(input_.get(), FIONREAD, &waiting) != 0) return false;
    if (waiting == 0) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ProgramSession::close_input() { input_.reset(); }

std::optional<std::string> ProgramSession::read_line(std::chrono::milliseconds timeout) {
  const Deadline deadline = Clock::now() + timeout;
  size_t searched = start_;
  while (true) {
    const size_t end = pending_.find('\n', searched);
    if (end != std::string::npos) {
      std::string line = pending_.substr(start_, end - start_);
      start_ = end + 1;
      return line;
    }
    // Drop what was handed out before reading more, so that the buffer stays
    // about the size of one line.
    pending_.erase(0, start_);
    start_ = 0;
    // What is left holds no line feed, so the next search starts at the new bytes. With "a\nbc"
    // pending, the first call returns "a" and sets start_ to 2; the second erases those two bytes
    // and searches on from offset 2, after "bc".
    searched = pending_.size();
    // Reached only when no full line is left, so lines read earlier are still returned after the
    // output ends. An unfinished last line stays in pending_ for read_rest.
    if (output_ended_) return std::nullopt;
    const ReadResult result = read_some_until(output_.get(), pending_, deadline);
    if (result == ReadResult::kTimedOut) return std::nullopt;
    if (result != ReadResult::kData) output_ended_ = true;
  }
}

std::string ProgramSession::read_rest(std::chrono::milliseconds timeout) {
  if (!output_ended_) output_ended_ = read_to_end(output_.get(), pending_, Clock::now() + timeout);
  std::string rest = pending_.substr(start_);
  pending_.clear();
  start_ = 0;
  return rest;
}

bool ProgramSession::read_error_until(std::string& text, std::string_view wanted,
                                      std::chrono::milliseconds timeout) {
  const Deadline deadline = Clock::now() + timeout;
  // Searches before reading: text kept from an earlier call can satisfy this one at once.
  while (text.find(wanted) == std::string::npos) {
    if (!error_.valid() || read_some_until(error_.get(), text, deadline) != ReadResult::kData) {
      return false;
    }
  }
  return true;
}

std::string ProgramSession::read_error_rest(std::chrono::milliseconds timeout) {
  std::string text;
  if (error_.valid()) read_to_end(error_.get(), text, Clock::now() + timeout);
  error_.reset();
  return text;
}

bool ProgramSession::running() {
  if (status_) return false;
  const std::optional<ChildProcess::ExitStatus> exit = child_.try_wait();
  if (!exit && child_.pid() >= 0) return true;
  // -1 stands both for an end without an exit code and for a child that has no process to wait
  // for.
  status_ = exit && exit->code ? *exit->code : -1;
  return false;
}

void ProgramSession::kill() {
  if (status_) return;
  child_.kill();
  child_.wait();
  status_ = -1;
}

int ProgramSession::wait(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  bool killed = false;
  const ChildProcess::ExitStatus exit = wait_or_kill(child_, Clock::now() + timeout, killed);
  status_ = exit.code.value_or(-1);
  return *status_;
}

}  // namespace kmi::testing
