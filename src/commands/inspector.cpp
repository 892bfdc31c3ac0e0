#include "commands/inspector.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "base/debug_list.hpp"
#include "base/version.hpp"
#include "mcp/console.hpp"
#include "platform/child_process.hpp"
#include "platform/os.hpp"
#include "platform/stream.hpp"
#include "trace/record_scanner.hpp"

namespace kmi {

namespace {

// How long a server asked to end (SIGTERM) has before it is killed.
constexpr int kTerminateGraceMs = 2000;

// After the server exited, how long its output and standard error may stay
// quiet, still open, before the run ends without waiting for their end.
constexpr int kQuietAfterExitMs = 1000;

// A relay on a thread of its own that says when it is over.
struct RelayThread {
  std::thread thread;
  std::atomic<bool> done{false};
  bool write_failed = false;  // read once done

  template <typename Body>
  void start(Body body) {
    thread = std::thread([this, body = std::move(body)]() mutable {
      write_failed = body();
      done.store(true);
      SessionEvents::wake();
    });
  }
};

// Waits up to `timeout_ms` (-1: no limit) for `relay` to finish and joins it. Returns false,
// letting it go, when it did not: it is stuck writing to a peer that reads
// nothing, and the process must then end without unwinding (exit_now).
bool join_within(RelayThread& relay, SessionEvents& events, int timeout_ms) {
  if (!relay.thread.joinable()) return true;
  if (timeout_ms < 0) {
    relay.thread.join();
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!relay.done.load()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      relay.thread.detach();
      return false;
    }
    events.wait(static_cast<int>(left.count()));
  }
  relay.thread.join();
  return true;
}

// SIGTERM, up to the grace period, then SIGKILL; reaps the child.
std::optional<ChildProcess::ExitStatus> stop_child(ChildProcess& child, SessionEvents& events) {
  child.terminate();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kTerminateGraceMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto status = child.try_wait()) return status;
    events.wait(10);
  }
  child.kill();
  return child.wait();
}

// The shell's convention: the exit code, or 128 and the signal's number.
int exit_code_of(const std::optional<ChildProcess::ExitStatus>& status) {
  if (!status) return 1;
  if (status->code) return *status->code;
  if (status->signal) return 128 + *status->signal;
  return 1;
}

// Whether a relay of the server's output is over once the server has
// exited: it ended, or it has been waiting for input, with none coming, for
// kQuietAfterExitMs. A relay busy writing what it read (to an agent that
// reads slowly) is not quiet. `waits` goes up by one as the relay begins to
// wait for input and again as the wait ends, so it is odd while waiting.
class QuietWatch {
 public:
  QuietWatch(const RelayThread& relay, const std::atomic<uint64_t>& waits)
      : relay_(relay), waits_(waits), seen_(waits.load()), since_(std::chrono::steady_clock::now()) {}

  bool over(std::chrono::steady_clock::time_point now) {
    if (!relay_.thread.joinable() || relay_.done.load()) return true;
    const uint64_t waits = waits_.load();
    if (waits != seen_ || waits % 2 == 0) {
      seen_ = waits;
      since_ = now;
      return false;
    }
    return now - since_ >= std::chrono::milliseconds(kQuietAfterExitMs);
  }

 private:
  const RelayThread& relay_;
  const std::atomic<uint64_t>& waits_;
  uint64_t seen_;
  std::chrono::steady_clock::time_point since_;
};

// Ends the record: the summary line, and when the file did not take the
// rest in time, the error line naming what was not written, which makes the
// run's status 1 unless the server's is already a failure. Returns false
// when a write was left blocked (the process must then end at once).
bool finish_record(Recorder& recorder, const std::string& path, int& exit_code) {
  const RecorderSummary summary = recorder.finish();
  write_stderr(summary_line(summary, path));
  if (summary.unwritten_count == 0) return true;
  write_stderr(unwritten_line(summary, path));
  if (exit_code == 0) exit_code = 1;
  return false;
}

}  // namespace

std::string launch_line(const std::string& cmd, const std::vector<std::string>& args) {
  return "  [*] Launching Child MCP Server: " + debug_controls_escaped(cmd) + " " +
         debug_list(args) + "\n";
}

Status recorder_options_for(const InspectOptions& command, RecorderOptions& options) {
  options.redact = command.redact;
  options.argv.reserve(command.args.size() + 1);
  options.argv.push_back(command.cmd);
  options.argv.insert(options.argv.end(), command.args.begin(), command.args.end());
  options.version = std::string(kProgramVersion);
  std::unique_ptr<DetectionScanner> scanner;
  Status status = DetectionScanner::open(command.pin_path, scanner);
  if (!status.ok()) return status;
  options.scanner = std::move(scanner);
  return Status::success();
}

Status run_inspector(const InspectOptions& command, std::shared_ptr<FrameRingBuffer> ring,
                     int& exit_code) {
  const std::string& cmd = command.cmd;
  const std::vector<std::string>& args = command.args;
  exit_code = 0;

  // Both go to standard output, the agent's channel, ahead of any relayed line.
  // An agent that does not read may hold these writes; a signal still ends
  // the process then, as the signals are not yet blocked.
  print_banner();
  write_stdout(launch_line(cmd, args));

  // Before any thread starts (the recorder's writer included), so that the
  // termination signals wait here for this thread instead of ending the
  // process and leaving the server behind. Nothing from here to the session
  // loop waits: files are opened without waiting, and a signal that comes
  // meanwhile is taken before the server starts.
  SessionEvents events;

  // The record is opened before the child starts, so that a path that
  // cannot be written ends the run before any server runs.
  std::unique_ptr<Recorder> recorder;
  if (command.record_path) {
    RecorderOptions options;
    Status opened = recorder_options_for(command, options);
    if (opened.ok()) opened = Recorder::open(*command.record_path, std::move(options), recorder);
    if (!opened.ok()) return opened;
  }
  // A signal during start-up ends the run before any server runs.
  if (const int early = events.wait(0); early != 0) {
    exit_code = 128 + early;
    if (recorder) finish_record(*recorder, *command.record_path, exit_code);
    return Status::success();
  }

  ChildProcess child;
  ChildOptions child_options;
  // With a record the server's standard error joins it, so it is piped
  // through here; without one it stays the server's own.
  child_options.pipe_stderr = recorder != nullptr;
  // Started from this thread, which lives as long as the run.
  child_options.die_with_parent = true;
  Status started = ChildProcess::start(cmd, args, child, child_options);
  if (!started.ok()) return started;

  UniqueHandle child_stdin = child.take_stdin();
  UniqueHandle child_stdout = child.take_stdout();
  UniqueHandle child_stderr = child.take_stderr();
  if (!child_stdin.valid()) internal_fault("Failed to open child stdin");
  if (!child_stdout.valid()) internal_fault("Failed to open child stdout");
  if (recorder && !child_stderr.valid()) internal_fault("Failed to open child stderr");

  // The agent's side of both relays is this process's own standard streams.
  StopSwitch stop_agent, stop_child_output;
  // How the relays of the server's output and standard error wait for
  // input (see QuietWatch), to tell when they have gone quiet after the
  // server exited.
  std::atomic<uint64_t> output_waits{0}, error_waits{0};
  RelayThread upstream, downstream, errors;
  upstream.start([&, in = std::move(child_stdin)]() mutable {
    relay_agent_to_child(standard_input(), std::move(in), ring, recorder.get(),
                         &stop_agent);
    return false;
  });
  downstream.start([&, out = std::move(child_stdout)]() mutable {
    return !relay_child_to_agent(std::move(out), standard_output(), recorder.get(),
                                 &stop_child_output, &output_waits);
  });
  if (recorder) {
    errors.start([&, err = std::move(child_stderr)]() mutable {
      relay_child_stderr(std::move(err), standard_error(), *recorder, &stop_child_output,
                         &error_waits);
      return false;
    });
  }

  // The session ends in one of three ways; the agent closing its input is
  // not one of them (the server sees the end of its input and decides).
  int signal = 0;
  std::optional<ChildProcess::ExitStatus> status;
  bool output_lost = false;
  for (;;) {
    if ((status = child.try_wait())) break;
    if (downstream.done.load() && downstream.write_failed) {
      output_lost = true;
      break;
    }
    // The events normally wake this at once; the limit only bounds the cost
    // of one that another thread took.
    if ((signal = events.wait(1000)) != 0) break;
  }

  bool joined = true;
  if (status) {
    // The server exited: what it wrote is passed on until its output ends,
    // or until it has been quiet for kQuietAfterExitMs (a process the
    // server left behind may hold the pipes open for good); then the agent
    // is no longer read and the run ends with the server's status.
    exit_code = exit_code_of(status);
    QuietWatch output_quiet(downstream, output_waits), error_quiet(errors, error_waits);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      const bool output_over = output_quiet.over(now);
      const bool errors_over = error_quiet.over(now);
      if (output_over && errors_over) break;
      if (const int late = events.wait(50); late != 0) {
        exit_code = 128 + late;
        break;
      }
    }
    stop_child_output.fire();
    stop_agent.fire();
    joined = join_within(downstream, events, kTerminateGraceMs) && joined;
    joined = join_within(errors, events, kTerminateGraceMs) && joined;
    joined = join_within(upstream, events, kTerminateGraceMs) && joined;
  } else {
    // A signal, or the agent stopped reading: the server is asked to end,
    // then killed; nothing more is read from anyone.
    stop_agent.fire();
    status = stop_child(child, events);
    stop_child_output.fire();
    joined = join_within(upstream, events, kTerminateGraceMs) && joined;
    joined = join_within(downstream, events, kTerminateGraceMs) && joined;
    joined = join_within(errors, events, kTerminateGraceMs) && joined;
    exit_code = output_lost ? 128 + broken_pipe_signal_number() : 128 + signal;
  }
  bool record_left_behind = false;
  if (recorder) record_left_behind = !finish_record(*recorder, *command.record_path, exit_code);
  // A relay still blocked, or the record's flusher still blocked in a write,
  // holds references into this frame.
  if (!joined || record_left_behind) exit_now(exit_code);
  return Status::success();
}

}  // namespace kmi
