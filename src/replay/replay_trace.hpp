#pragma once

// Reading a trace for `replay`: the records of one recorded run (session)
// of a file, one at a time, with what could not be used counted.
//
// A file holds one run or several, appended or interleaved: each begins with
// its "start" record, and each record names its run ("run", eight hex
// digits). Older traces have no "run": there each start record begins the
// run that the records after it belong to, and runs are named by their
// number ("1", "2", ...). The run replayed is the last one to start, unless
// the caller names another.
//
// A trace recorded over HTTP holds the same messages and replays the same
// way; its records of kind "exchange" (HTTP exchanges without a message)
// are passed over. Lines that are not one JSON object (a line cut short
// while being written), records without a usable message, and the records
// lost while recording ("gap" and the older "dropped") are counted, never
// guessed at.
//
// A record's own members are read with the viewer's record scanner, which
// steps over the message without building it; a traffic message of the
// chosen run that is in the compact writer's form, as the recorder writes
// it, is checked and its members found in the same pass (TraceMessage::
// form), and the message is read into a value only when the caller asks
// for one. The file is read in large pieces and cut into lines, so memory
// does not grow with the trace's length. A ReplayTraceReader belongs to one
// thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/trace_file.hpp"
#include "json/protocol.hpp"
#include "json/writer_form.hpp"
#include "base/status.hpp"
#include "trace/record_fields.hpp"

namespace kmi {

// One run of a trace file, as its start record and a count describe it.
struct TraceRun {
  std::string id;         // the record's "run", or the run's number for older traces
  std::string started;    // the start record's ts
  std::string transport;  // "stdio", or the start record's "transport"
  std::vector<std::string> argv;  // the server's command line, as recorded
};

// Which way a traffic record travelled.
enum class TraceFlow { kToServer, kToAgent };

// A traffic record of the chosen run: a request, response or notification.
struct TraceMessage {
  uint64_t seq = 0;
  // The record's ts as written (parse_utc_nanoseconds reads it). Valid
  // until the next call of next().
  std::string_view ts;
  TraceFlow flow = TraceFlow::kToServer;
  std::string kind;                // "request", "response" or "notification"
  std::optional<uint64_t> req_seq;  // a paired response's request
  // The message's text as the record holds it (redacted, as the trace holds
  // it; an object's brackets, not yet read as JSON). Valid until the next
  // call of next().
  std::string_view text;
  // The message read into a value, when next() was asked for one.
  JsonValue message;
  // The message's members when it is in the compact writer's form, as
  // read_writer_form reads them (the recorder writes messages so); nullptr
  // when they were not read. Valid until the next call of next().
  const std::vector<FormMember>* form = nullptr;
};

// What reading the chosen run passed over.
struct TraceSkips {
  uint64_t malformed = 0;     // lines that are not one JSON object (cut short, garbled)
  uint64_t unusable = 0;      // traffic records whose message is missing or of the wrong shape
  uint64_t lost = 0;          // records the recorder lost ("gap"/"dropped" counts)
  uint64_t exchanges = 0;     // HTTP exchanges without a message
  uint64_t over_long = 0;     // lines longer than the reader holds
};

class ReplayTraceReader {
 public:
  // Opens `path` and finds its runs. `session` chooses one: a run's id, or
  // "last" (the run that started last). Fails with a clear text when the
  // file cannot be read, holds no start record, or holds no such run.
  static Status open(const std::string& path, const std::string& session,
                     std::unique_ptr<ReplayTraceReader>& out);
  // The same without the pass that finds the runs first, for a caller
  // that reads the file through once: the runs are found as their start
  // records come, and the run read is the one named, or else the first to
  // start. At the end of the file, finish_pass() tells whether that was
  // the run `session` chooses; when a run started after it, the reader is
  // rewound to read that one (one pass for a file of one run, two for
  // more). Fails only when the file cannot be opened: what open() would
  // fail with, finish_pass() does.
  static Status open_in_one_pass(const std::string& path, const std::string& session,
                                 std::unique_ptr<ReplayTraceReader>& out);
  // After next() has found the end (see open_in_one_pass; for open(),
  // nothing to do). `read_again` is set when the caller must read the run
  // again from the start. Opened in one pass, run() and runs() are whole
  // only from here on.
  Status finish_pass(bool& read_again);

  const TraceRun& run() const { return run_; }
  const std::vector<TraceRun>& runs() const { return runs_; }

  // The next traffic record of the chosen run; false at the end of the file.
  // Fails only when the file cannot be read. With `with_value`, the message
  // is read into `message.message`, and a record whose message is no JSON
  // object is skipped as malformed; without, only `message.text` is set and
  // the caller reads it (and counts it with count_malformed() if it fails).
  Status next(TraceMessage& message, bool& got, bool with_value = true);

  // Counts one more malformed line: a message the caller could not read.
  void count_malformed() { ++skips_.malformed; }

  // Starts again from the beginning of the file (counts start again too).
  Status rewind();

  const TraceSkips& skips() const { return skips_; }

 private:
  ReplayTraceReader() = default;
  static Status make(const std::string& path, const std::string& session,
                     std::unique_ptr<ReplayTraceReader>& out);
  // Adds the run that the start record `record`, read from `line`, begins
  // (its id `id`), unless a run of that id is known.
  void add_run(std::string id, std::string_view line, const RecordFields& record);
  // Sets run_ to the run session_ names; fails as open() does.
  Status choose_run();
  // The next line of the file; false at its end.
  Status next_line(std::string_view& line, bool& got, bool& over_long);
  // The next line that holds "start" in quotes, the only lines that can be
  // start records; the lines between are passed over without being cut
  // out one by one. Over-long lines are passed over too.
  Status next_start_line(std::string_view& line, bool& got);
  // Moves what is left to the front of the buffer and reads more after it.
  Status fill();
  // Discards the rest of a line longer than kMaxLineBytes, up to its end.
  Status skip_over_long();

  std::string path_;
  std::string session_;  // a run's id, or "last"
  bool one_pass_ = false;  // runs are found while the records are read
  std::unique_ptr<TraceInput> input_;
  // The file's bytes from begin_ to end_ are read and not yet used; the
  // buffer's size is only its room, so a read need not clear it first.
  std::string buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool ended_ = false;
  std::vector<TraceRun> runs_;
  TraceRun run_;
  // For older traces without "run": the number of start records seen.
  uint64_t unnamed_starts_ = 0;
  TraceSkips skips_;
  RecordFields fields_;  // the record read last, reused from line to line
  std::string scratch_;
  // A traffic record's message of the chosen run is read in the writer's
  // form while its record is read: one pass checks it and finds its
  // members, where stepping over it would be a pass of its own.
  MessageTaker take_message_;
  std::vector<FormMember> form_;
  bool form_read_ = false;
};

// "skipped: 2 malformed lines, 1 answer without its request" and the like;
// empty when nothing was skipped. `orphans` are responses without their
// request, counted by the caller.
std::string describe_skips(const TraceSkips& skips, uint64_t orphans);

}  // namespace kmi
