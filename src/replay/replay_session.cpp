/*
 * Runs a server as a child process, writes lines to its input and hands each line it prints to a
 * handler with the instant it was read. Output is read either by a thread of the session or by the
 * caller through read_once(); both ways set the same ended_ flag. finish() closes the input first,
 * then reaps the child, and only then gives up on output that stays open.
 */
#include "replay/replay_session.hpp"

#include <utility>

#include "trace/view.hpp"

namespace kmi {

// With no grace, a server still running is told to terminate at once. The call also joins the
// reader thread, which must not be joinable when it is destroyed; after an earlier finish() it
// does nothing.
ServerSession::~ServerSession() { finish(std::chrono::milliseconds(0)); }

Status ServerSession::start(const std::string& cmd, const std::vector<std::string>& args,
                            ServerLineHandler on_line, std::function<void()> on_end) {
  ChildOptions options;
  options.die_with_parent = true;
  if (Status status = ChildProcess::start(cmd, args, child_, options); !status.ok()) return status;
  stdin_ = child_.take_stdin();
  stdout_ = child_.take_stdout();
  writer_.emplace(stdin_.get());
  reader_ = std::thread([this, on_line = std::move(on_line), on_end = std::move(on_end)] {
    LineBatchReader reader(stdout_.get(), kMaxLineBytes, &stop_);
    std::vector<LineBatchReader::Piece> pieces;
    while (reader.next(pieces) == LineBatchReader::Result::kBatch) {
      // One instant is taken per read, before any handler runs, so lines that arrive together
      // share it and a slow handler does not delay the later ones' time.
      const MonotonicClock::time_point at = MonotonicClock::now();
      for (const LineBatchReader::Piece& piece : pieces) {
        // A line too long to hold is no answer anyone can compare.
        if (!piece.over_long) on_line(piece.text, at);
      }
    }
    // Set before on_end runs, so that the callback already sees ended() as true.
    ended_.store(true);
    if (on_end) on_end();
  });
  return Status::success();
}

Status ServerSession::start_unthreaded(const std::string& cmd, const std::vector<std::string>& args,
                                       ServerLineHandler on_line) {
  ChildOptions options;
  options.die_with_parent = true;
  if (Status status = ChildProcess::start(cmd, args, child_, options); !status.ok()) return status;
  stdin_ = child_.take_stdin();
  stdout_ = child_.take_stdout();
  writer_.emplace(stdin_.get());
  unthreaded_reader_.emplace(stdout_.get(), kMaxLineBytes);
  on_line_ = std::move(on_line);
  return Status::success();
}

void ServerSession::read_once() {
  // Does nothing before start_unthreaded() or once the output has ended, so a late call cannot
  // block on a finished stream.
  if (!unthreaded_reader_ || ended_.load()) return;
  if (unthreaded_reader_->next(pieces_) != LineBatchReader::Result::kBatch) {
    ended_.store(true);
    return;
  }
  const MonotonicClock::time_point at = MonotonicClock::now();
  for (const LineBatchReader::Piece& piece : pieces_) {
    if (!piece.over_long) on_line_(piece.text, at);
  }
}

Status ServerSession::send(std::string_view lines) {
  // finish() drops the writer under this lock, so a send on another thread finds it whole or gone.
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (!writer_) return Status::failure("the server's input is closed");
  return writer_->write_lines(lines);
}

std::optional<ChildProcess::ExitStatus> ServerSession::finish(std::chrono::milliseconds grace) {
  // A repeated call returns the first result, whatever its grace.
  if (finished_) return status_;
  finished_ = true;
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    // The writer goes first because it writes to the handle that stdin_ owns.
    writer_.reset();
    stdin_.reset();
  }
  if (child_.pid() != -1) {
    const auto deadline = MonotonicClock::now() + grace;
    while (MonotonicClock::now() < deadline) {
      status_ = child_.try_wait();
      if (status_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!status_) {
      child_.terminate();
      // With a grace of 500 ms, a server that ignores everything is killed after about 2.5
      // seconds.
      const auto hard = MonotonicClock::now() + std::chrono::seconds(2);
      while (!status_ && MonotonicClock::now() < hard) {
        status_ = child_.try_wait();
        if (!status_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!status_) {
        child_.kill();
        status_ = child_.wait();
      }
    }
  }
  // The server has gone; its output ends unless a grandchild holds it,
  // whose output is not waited for longer than a second.
  if (unthreaded_reader_) {
    const auto deadline = MonotonicClock::now() + std::chrono::seconds(1);
    std::vector<bool> ready;
    while (!ended_.load() && wait_readable({stdout_.get()}, deadline, ready)) read_once();
  }
  if (reader_.joinable()) {
    const auto deadline = MonotonicClock::now() + std::chrono::seconds(1);
    while (!ended_.load() && MonotonicClock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Fired only while the output is still open; otherwise the join could wait for as long as a
    // grandchild holds it. The join means finish() must not be called from a handler on the reader
    // thread.
    if (!ended_.load()) stop_.fire();
    reader_.join();
  }
  return status_;
}

std::string describe_exit(const std::optional<ChildProcess::ExitStatus>& status) {
  if (!status) return "could not be waited for";
  if (status->code) return "exited with status " + std::to_string(*status->code);
  if (status->signal) return "was ended by signal " + std::to_string(*status->signal);
  return "ended";
}

std::string describe_command(const std::string& cmd, const std::vector<std::string>& args) {
  std::string text = terminal_safe(cmd);
  for (const std::string& arg : args) text += " " + terminal_safe(arg);
  return text;
}

}  // namespace kmi
