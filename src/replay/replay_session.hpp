#pragma once

// One stdio session with a server that `replay verify` or `replay load`
// runs: the server as a child process, lines written to its standard input
// from any thread, and every line it writes handed, with the instant it was
// read, to a handler: on the session's reader thread, or, for a caller that
// reads the server's output itself (start_unthreaded), on the caller's
// thread when it calls read_once(). The server's standard error is
// inherited.
//
// The server's own requests to the client (sampling, roots, elicitation)
// are answered from the trace by the caller's handler, through send().

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "base/clock.hpp"
#include "mcp/line_io.hpp"
#include "platform/stream.hpp"
#include "base/status.hpp"

namespace kmi {

// Called on the reader thread for each line the server writes.
using ServerLineHandler = std::function<void(std::string_view line, MonotonicClock::time_point at)>;

class ServerSession {
 public:
  ServerSession() = default;
  ~ServerSession();
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  // Starts `cmd` with `args` and the reader thread. `on_end` (may be
  // empty) is called on the reader thread once the server's output ends.
  Status start(const std::string& cmd, const std::vector<std::string>& args,
               ServerLineHandler on_line, std::function<void()> on_end);

  // The same without the reader thread: the caller waits for the server's
  // output (output()) and calls read_once() when there is some, all on one
  // thread, so that no thread hand-off comes between an answer and the
  // instant it is read.
  Status start_unthreaded(const std::string& cmd, const std::vector<std::string>& args,
                          ServerLineHandler on_line);
  NativeHandle output() const { return stdout_.get(); }
  // Reads once (waiting when nothing is there) and hands each line it
  // completed to the handler; sets ended() when the output ends or fails.
  void read_once();

  // Writes `lines` (each ending in a line feed). Callable from any thread;
  // fails once the server no longer reads.
  Status send(std::string_view lines);

  // Whether the server's output has ended (it exited or closed it).
  bool ended() const { return ended_.load(); }

  int pid() const { return child_.pid(); }

  // Closes the server's input, waits up to `grace` for its output to end
  // and for it to exit, then asks it to stop and at last kills it. Returns
  // how it ended (nothing when it could not be waited for).
  std::optional<ChildProcess::ExitStatus> finish(std::chrono::milliseconds grace);

 private:
  ChildProcess child_;
  UniqueHandle stdin_;
  UniqueHandle stdout_;
  std::mutex write_mutex_;
  std::optional<LineWriter> writer_;
  StopSwitch stop_;  // ends the reader's wait when a grandchild holds the output
  std::thread reader_;
  // Without the reader thread: what read_once() reads with and hands to.
  std::optional<LineBatchReader> unthreaded_reader_;
  ServerLineHandler on_line_;
  std::vector<LineBatchReader::Piece> pieces_;
  std::atomic<bool> ended_{false};
  std::optional<ChildProcess::ExitStatus> status_;
  bool finished_ = false;
};

// "exited with status 3", "was ended by signal 9".
std::string describe_exit(const std::optional<ChildProcess::ExitStatus>& status);

// The server's command line as one text for reports: the words joined by
// spaces, each made safe for a terminal.
std::string describe_command(const std::string& cmd, const std::vector<std::string>& args);

}  // namespace kmi
