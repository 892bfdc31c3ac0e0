#include "trace/view.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include "base/clock.hpp"
#include "mcp/console.hpp"
#include "platform/os.hpp"
#include "platform/terminal.hpp"
#include "trace/report_text.hpp"

namespace kmi {

namespace {

// The error for a --session that names no session of the file.
Status no_such_session(const std::string& path, const SessionChoice& choice,
                       const SessionTable& table) {
  if (choice.kind == SessionChoice::Kind::kNewest) {
    return Status::failure(path + ": no session in it");
  }
  std::string ids;
  size_t listed = 0;
  for (const SessionInfo& session : table.sessions()) {
    if (session.run.empty()) continue;
    if (listed == 10) {
      ids += ", ...";
      break;
    }
    if (listed++ > 0) ids += ", ";
    ids += terminal_safe(session.run);
  }
  return Status::failure(path + ": no session \"" + terminal_safe(choice.run) + "\" in it (" +
                         (ids.empty() ? std::string("none has an id; --session last takes the newest")
                                      : "its sessions: " + ids) +
                         ")");
}

TraceLineSink summary_sink(TraceSummary& summary) {
  return {[&summary](const std::vector<std::string_view>& lines) { summary.add_lines(lines); },
          [&summary](std::string_view head) { summary.add_skipped_line(head); }};
}

// Puts the terminal on the alternate screen with the cursor hidden, and
// back as it was when the owner lets go, however the view ends.
class AlternateScreen {
 public:
  AlternateScreen() { write_stdout("\x1b[?1049h\x1b[?25l"); }
  ~AlternateScreen() { write_stdout("\x1b[?25h\x1b[?1049l"); }
  AlternateScreen(const AlternateScreen&) = delete;
  AlternateScreen& operator=(const AlternateScreen&) = delete;
};

Status follow_on_terminal(TraceLineReader& reader, const std::string& path,
                          const SessionChoice& choice, bool colours) {
  using namespace std::chrono_literals;
  auto summary = std::make_unique<TraceSummary>(choice);
  // What the file holds first, before the screen is taken: a session that
  // is not there is an error on the normal screen.
  bool got_any = false;
  Status status = reader.read_available(summary_sink(*summary), got_any);
  if (!status.ok()) return status;
  if (!summary->filter().found() && choice.kind == SessionChoice::Kind::kRun) {
    return no_such_session(path, choice, summary->sessions());
  }
  AlternateScreen screen;
  bool dirty = true;
  auto last_draw = MonotonicClock::now() - 1s;
  while (!interrupt_requested()) {
    bool rewound = false;
    status = reader.check_rewound(rewound);
    if (!status.ok()) return status;
    if (rewound) {
      summary = std::make_unique<TraceSummary>(choice);
      dirty = true;
    }
    status = reader.read_available(summary_sink(*summary), got_any);
    if (!status.ok()) return status;
    dirty = dirty || got_any;
    const auto now = MonotonicClock::now();
    // At most four redraws a second, however fast the file grows.
    if (dirty && now - last_draw >= 250ms) {
      write_stdout("\x1b[H\x1b[2J" + summary->report(path, colours));
      last_draw = now;
      dirty = false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return Status::success();
}

// The piped follow mode's lines for the records of the chosen sessions.
class FollowPrinter {
 public:
  // A printer that does not `print` only tells the sessions apart.
  FollowPrinter(const SessionChoice& choice, size_t newest_from, bool print = true)
      : filter_(choice, newest_from), print_(print) {}

  TraceLineSink sink() {
    return {[this](const std::vector<std::string_view>& lines) {
              for (const std::string_view line : lines) add(line);
            },
            [this](std::string_view head) {
              if (takes_run(run_in_head(head))) out_ += "  [*] A line over 16 MiB skipped\n";
            }};
  }
  // What the records read so far print, handed over once.
  std::string take_output() { return std::move(out_); }
  const SessionFilter& filter() const { return filter_; }
  const SessionTable& sessions() const { return table_; }

 private:
  void add(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!parse_record_into(line, record_, scratch_)) return;
    if (is_record(record_)) {
      bool began = false;
      bool switched = false;
      const size_t session = table_.session_of(record_, began);
      if (!filter_.takes(table_, session, began, switched)) return;
    } else if (!takes_run(record_.run)) {
      return;  // a later kind: shown when its run is one shown
    }
    if (print_) out_ += follow_line(record_);
  }
  bool takes_run(const std::string& run) const {
    if (filter_.choice().kind == SessionChoice::Kind::kAll) return true;
    const std::optional<size_t> chosen = filter_.chosen();
    return chosen && !run.empty() && table_.sessions()[*chosen].run == run;
  }

  SessionFilter filter_;
  bool print_ = true;
  SessionTable table_;
  RecordFields record_;
  std::string scratch_;
  std::string out_;
};

// How many sessions the file holds as it stands: where following the newest
// begins.
Status count_sessions(const std::string& path, size_t& count) {
  std::unique_ptr<TraceLineReader> reader;
  Status status = TraceLineReader::open(path, reader);
  if (!status.ok()) return status;
  FollowPrinter counter(SessionChoice{}, 0, /*print=*/false);
  const TraceLineSink sink = counter.sink();
  bool got_any = false;
  status = reader->read_available(sink, got_any);
  if (!status.ok()) return status;
  count = counter.sessions().sessions().size();
  return Status::success();
}

Status follow_piped(TraceLineReader& reader, const std::string& path, const SessionChoice& choice) {
  using namespace std::chrono_literals;
  size_t newest_from = 0;
  if (choice.kind == SessionChoice::Kind::kNewest) {
    size_t sessions = 0;
    Status status = count_sessions(path, sessions);
    if (!status.ok()) return status;
    newest_from = sessions == 0 ? 0 : sessions - 1;
  }
  auto printer = std::make_unique<FollowPrinter>(choice, newest_from);
  // Reads once more after an interrupt, so what the file held is printed.
  for (bool stop = false, first = true; !stop; first = false) {
    stop = interrupt_requested();
    bool rewound = false;
    Status status = reader.check_rewound(rewound);
    if (!status.ok()) return status;
    std::string out;
    if (rewound) {
      out = "  [*] " + terminal_safe(path) + " was cut back or replaced: reading it from its start\n";
      // What the new file holds is new: its sessions are followed as they come.
      printer = std::make_unique<FollowPrinter>(choice, 0);
    }
    bool got_any = false;
    status = reader.read_available(printer->sink(), got_any);
    if (!status.ok()) return status;
    if (first && choice.kind == SessionChoice::Kind::kRun && !printer->filter().found()) {
      return no_such_session(path, choice, printer->sessions());
    }
    out += printer->take_output();
    if (!out.empty()) print_lines(out);
    if (!got_any && !stop) std::this_thread::sleep_for(100ms);
  }
  return Status::success();
}

}  // namespace

Status run_view(const ViewOptions& options) {
  std::unique_ptr<TraceLineReader> reader;
  Status status = TraceLineReader::open(options.path, reader);
  if (!status.ok()) return status;
  const SessionChoice choice = SessionChoice::from_option(options.session);
  if (options.follow) {
    catch_interrupts();
    if (stdout_is_terminal()) return follow_on_terminal(*reader, options.path, choice, console_colours());
    return follow_piped(*reader, options.path, choice);
  }
  TraceSummary summary(choice);
  const TraceLineSink sink = summary_sink(summary);
  bool got_any = false;
  status = reader->read_available(sink, got_any);
  if (!status.ok()) return status;
  // A last line without its line feed is counted as malformed when it does
  // not read as a whole record (one cut short while being written).
  reader->finish(sink);
  if (!summary.filter().found()) return no_such_session(options.path, choice, summary.sessions());
  print_lines(summary.report(options.path, console_colours()));
  return Status::success();
}

}  // namespace kmi
