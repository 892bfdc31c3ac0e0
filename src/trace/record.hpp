#pragma once

// The traffic record: every line the inspector relays, in either direction,
// and every line of the server's standard error, written as one JSON object
// per line to a file, with requests paired to their answers and timed.
//
// The relay threads only hand lines over (submit): the complete lines of one
// read go into a bounded queue together, with one copy and one lock.
// Threads owned by the Recorder do everything else: the writer reads the
// lines, pairs, redacts and formats them (in a burst, helper threads read,
// redact and format the parts of each record that do not depend on the
// lines before it, and the writer numbers, pairs and joins them), and hands
// what it formatted to the flusher, which writes it to the file while the
// writer goes on with the next lines. Nothing is lost to a slow writer: when the queue is full,
// submit waits for room, which the writer's CPU makes. The one exception is
// a stalled file: while a write to it has been blocked for more than 1 s,
// lines that find the queue full are dropped and counted, so that the
// session never hangs on a disk, and once the write returns a "gap" record
// says how many are missing there. What the queue held is written as soon
// as it is formatted. finish() formats what is left on the calling thread
// and gives the file a bounded time to take it. The parts live in file pairs
// of their own: the queue (record_queue.hpp), the pairing table
// (pending_table.hpp), the writer's helpers (record_helper.hpp) and the
// flusher (record_flusher.hpp); this one holds the writer and the record's
// format.
//
// A trace file holds runs appended one after another (line by line
// interleaved when two runs write at once): the file is opened for
// appending, and each write holds whole records only. Every line of the
// file is one of these objects, members in this order:
//
//   {"seq":1,"ts":T,"run":R,"kind":"start","argv":[CMD,ARGS...],"version":V}
//   {"seq":N,"ts":T,"run":R,"dir":D,"kind":K,"id":ID,"method":M,"tool":NAME,
//    "latency_us":U,"req_seq":R,"error":true,"unmatched":true,
//    "alerts":[...],"findings":[...],"bytes":B,"message":{...}}
//   {"seq":N,"ts":T,"run":R,"dir":D,"kind":"invalid","bytes":B,"text":"..."}
//   {"seq":N,"ts":T,"run":R,"dir":"stderr","kind":"stderr","bytes":B,"text":"..."}
//   {"seq":N,"ts":T,"run":R,"kind":"gap","count":C}
//
// R is the recording run's id, eight lowercase hexadecimal digits drawn at
// random for each run; a run begins with its start record, and seq counts
// that run's records from 1. ts is the arrival time as RFC 3339 UTC text
// with nine digits of fraction, always. The wall clock is read once, at
// the start, and every later time is placed from it by the monotonic clock,
// so that time stamps never go back and the difference of two is exactly
// the time between the two arrivals. D is "to_server" or "to_agent"; K is
// "request", "response", "notification" or "invalid" (a line that is not a
// JSON-RPC request, response or notification: not JSON at all, or JSON of
// another shape). Members that do not apply are left out: id and method when
// the message has none; tool on tools/call requests and their responses
// only; latency_us (the difference of the response's and the request's ts
// in whole microseconds, 64 bits) and req_seq on paired responses only,
// method there being the answered request's; error only when a response
// carries "error" or a result with "isError": true; unmatched only on a
// response with no pending request; alerts (the threat scan, as in the
// frames) only when a tools/call request raises any; findings only when the
// detection hook reports any. bytes is the line's length without its
// terminator, however long (a line too long to hold is recorded cut, see
// LineBatch). "text" holds invalid and standard-error lines as UTF-8
// (ill-formed bytes become U+FFFD). A gap record stands where C records were
// lost to a stalled file; its ts is the first lost line's arrival. (Traces
// of earlier versions held "dropped" records of the same shape instead.)
//
// Pairing is by (direction, id): a response travelling one way answers the
// pending request with its id that travelled the other way, so the server's
// own requests (sampling, roots) pair with the agent's answers. The pending
// table is bounded; past its limit the oldest request is evicted and
// counted, and its answer then shows as unmatched.
//
// Redaction (on by default) replaces credentials in the message, the texts
// and the start record's argv as redact_value and redact_text describe. The
// relayed bytes are never touched; only the record is.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "json/protocol.hpp"
#include "base/status.hpp"

namespace kmi {

enum class Direction { kToServer, kToAgent, kStderr };

// One line as the record read it, for the detection hook.
struct ScannedLine {
  Direction direction;
  // The line as it came; a JSON-RPC message (in either of its forms) unless
  // `kind` is "invalid".
  std::string_view line;
  // "request", "response", "notification" or "invalid".
  std::string_view kind;
  // The message's method, or for a paired response the method of the request
  // it answers; empty when there is none.
  std::string_view method;
  // True when the record has found that no key or string of the line can
  // hold a credential: the line holds no escape and may_hold_secret
  // (secret_scan.hpp) finds nothing in it. False when it did not look, or
  // found that one may.
  bool secrets_ruled_out = false;
  // True when the record has found that the line holds no backslash and
  // json_may_hold_exfil_shape (exfil_shapes.hpp) finds nothing in it.
  bool uploads_ruled_out = false;
};

// The detection rules' hook into the record. The thread formatting the
// record (the writer, and at the end the one that calls finish(), never both
// at once) calls scan once per message or invalid line, before anything is
// redacted; whatever it appends to `findings` (an array) is written,
// redacted like the message, as the record's "findings" member.
class RecordScanner {
 public:
  virtual ~RecordScanner() = default;
  // Whether scan would look at a message of `kind` travelling in
  // `direction` with `method` (as in ScannedLine). The writer calls scan on
  // a message only for a scanner that wants it; invalid lines are always
  // scanned.
  virtual bool wants(Direction direction, std::string_view kind, std::string_view method) const {
    (void)direction, (void)kind, (void)method;
    return true;
  }
  virtual void scan(const ScannedLine& line, JsonValue& findings) = 0;
  // A further scanner that may scan, on another thread while this one scans
  // other lines, the agent's requests (kind "request", direction to_server)
  // and the server's answers as answers to tools/call (kind "response",
  // direction to_agent, method "tools/call"), finding what this one would
  // in them; nullptr when there is none. In a burst each of the writer's
  // helper threads scans those lines with one of its own; an answer's
  // findings are kept only when the writer pairs it with a tools/call.
  virtual std::unique_ptr<RecordScanner> request_scanner() const { return nullptr; }
};

// The complete lines of one read, handed to the recorder together. Reused
// from read to read: submit takes the lines and leaves it empty, with room.
class LineBatch {
 public:
  void add(std::string_view line) {
    bytes_.append(line);
    ends_.push_back(bytes_.size());
  }
  // A line that came `full_size` bytes long and is recorded cut to `kept`
  // (a line too long to hold): the record's "bytes" says `full_size`.
  void add(std::string_view kept, uint64_t full_size) {
    add(kept);
    if (full_size != kept.size()) full_sizes_.push_back({ends_.size() - 1, full_size});
  }
  // The length the line `i` came with.
  uint64_t full_size(size_t i) const {
    for (const auto& [index, size] : full_sizes_) {
      if (index == i) return size;
    }
    return line(i).size();
  }
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  size_t bytes() const { return bytes_.size(); }
  std::string_view line(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }
  // Keeps the first `count` lines.
  void truncate(size_t count) {
    if (count >= ends_.size()) return;
    ends_.resize(count);
    bytes_.resize(count == 0 ? 0 : ends_.back());
    std::erase_if(full_sizes_, [count](const auto& entry) { return entry.first >= count; });
  }
  void clear() {
    bytes_.clear();
    ends_.clear();
    full_sizes_.clear();
  }
  // Makes room for `bytes` bytes in `lines` lines without reallocating.
  void reserve(size_t bytes, size_t lines) {
    bytes_.reserve(bytes);
    ends_.reserve(lines);
  }

 private:
  std::string bytes_;
  std::vector<size_t> ends_;
  // (line, length as it came) of the few lines recorded cut.
  std::vector<std::pair<size_t, uint64_t>> full_sizes_;
};

// The HTTP side of a record written for the forwarding proxy
// (http_record.hpp). With it, a message's record carries an "http" member
//   "http":{"exchange":E,"method":"POST","path":"/mcp","status":200,
//           "via":"json"|"sse","session":"<8 hex>","cause":"..."}
// just before "bytes" (status on answers only, session only when the
// exchange has one, cause only on answers the proxy made itself), and its
// pairing is by id within `scope` rather than across the whole record. An
// exchange that carries no JSON-RPC message is one record of its own:
//   {"seq":N,"ts":T,"dir":"to_agent","kind":"exchange","http":{...},"latency_us":U}
struct HttpTag {
  uint64_t exchange = 0;
  std::string method;   // the request's HTTP method
  std::string path;     // the request target (redacted with the record)
  int status = 0;       // the answer's status; 0 on requests
  std::string via;      // "json" or "sse"; empty on exchange records
  std::string session;  // the short hash of Mcp-Session-Id; empty for none
  std::string cause;    // why the proxy answered by itself; empty otherwise
  std::string scope;    // what ids are paired within (a session or a connection)
};

struct RecorderOptions {
  bool redact = true;
  // Set by the forwarding proxy: the start record then carries
  // "transport":T and "upstream":U after "version".
  std::string transport;
  std::string upstream;
  // The queue between the relays and the writer holds at most this many
  // lines and this many bytes of them; beyond either, submit waits (or,
  // while the file stalls, drops). A full queue of lines is formatted in a
  // few milliseconds (a record costs the writer one to four microseconds),
  // so that a record still reaches the file well within 100 ms when the
  // writer has only a share of a busy machine, and a burst costs the end of
  // the run little time.
  size_t queue_lines = 1024;
  size_t queue_bytes = 64 * 1024 * 1024;
  // The writer's helpers (record_helper.hpp): -1 sizes the pool by the
  // processors the process may use; 0 leaves every line to the writer.
  // Other values are for tests and benchmarks.
  int preparers = -1;
  // Requests awaiting their answer, across both directions.
  size_t max_pending = 65536;
  // The start record's argv (the server's command and its arguments) and
  // version (the program's).
  std::vector<std::string> argv;
  std::string version;
  // The detection hook, if any; called by the formatting thread only (see
  // RecordScanner).
  std::shared_ptr<RecordScanner> scanner;
  // For tests: called by finish(), on its thread, once it has asked the
  // writer to stop between two lines and before it waits for the writer, so
  // that a test can hold the writer inside a batch until then.
  std::function<void()> on_finish_asked;
};

// What was recorded, for the line at the end of the run.
struct RecorderSummary {
  uint64_t messages = 0;       // requests, responses and notifications
  uint64_t tool_calls = 0;     // tools/call requests
  uint64_t errors = 0;         // responses with error set
  uint64_t alerts = 0;         // alerts over all records
  uint64_t findings = 0;       // findings over all records
  uint64_t invalid_lines = 0;  // kind "invalid"
  uint64_t stderr_lines = 0;
  uint64_t dropped = 0;        // lines lost while the file stalled (in gap records)
  uint64_t evicted = 0;        // pending requests pushed out of the table
  // Set when a write failed; recording stopped there.
  std::string write_error;
  // Records the file did not take before finish()'s limit: seq of the
  // first and their number (0 when all were written).
  uint64_t unwritten_first = 0;
  uint64_t unwritten_count = 0;
  // The file was deleted during the run: nothing written to it is kept.
  bool file_deleted = false;
};

class Recorder {
 public:
  // Opens `path` for appending as TraceOutput::open does (created with mode
  // 0600; a symbolic link, FIFO or directory refused), draws the run's id
  // and starts the writer thread, which writes the start record first.
  // Fails, before anything is written, when the file cannot be opened. A
  // later write failure (a full disk) is reported once on standard error as
  // "Error: writing the record <path>: <reason>; recording stopped", after
  // which lines are discarded; the caller's relaying goes on.
  static Status open(const std::string& path, RecorderOptions options,
                     std::unique_ptr<Recorder>& out);

  // Finishes, as finish() does, if that has not been called.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // How many lines the queue would take now. A hint, for a caller that
  // would rather not copy lines that are sure to be dropped: another
  // thread's submit may take the room first. Callable from any thread.
  size_t room() const;

  // Hands over the lines (without their terminators) of one read that
  // arrived at `arrival`, and leaves `lines` empty. When the queue has no
  // room for them, waits until the writer has taken it; only while a write
  // to the file has been blocked for more than 1 s are they dropped and
  // counted instead (then within about 1 s of the stall's start). `left_out`
  // more lines of the same read, which came after these and which the
  // caller did not add, are counted as dropped. Callable from any thread,
  // concurrently; lines are recorded in the order of the calls.
  void submit(Direction direction, LineBatch& lines, MonotonicClock::time_point arrival,
              uint64_t left_out = 0);
  // One line, as a batch of its own.
  void submit(Direction direction, std::string_view line, MonotonicClock::time_point arrival);

  // The forwarding proxy's: one JSON-RPC message of an HTTP exchange, with
  // its HTTP side (HttpTag), queued like any line. `lines` is the caller's
  // batch, empty, kept from call to call (it comes back empty, with room):
  // a connection's messages then cost no batch of their own.
  void submit_http(Direction direction, std::string_view line, std::shared_ptr<const HttpTag> tag,
                   MonotonicClock::time_point arrival, LineBatch& lines);
  // An exchange that carried no JSON-RPC message, `latency_us` from its
  // request's arrival to its answer's.
  void submit_exchange(HttpTag tag, uint64_t latency_us, MonotonicClock::time_point arrival);

  // The run's id, as its records carry it in "run".
  const std::string& run_id() const;

  // Stops the writer thread, formats and writes on the calling thread what
  // it had not (a queue's worth at most), and returns the totals. The file
  // gets `write_out_limit` to take the rest; past it, the records not
  // written are given up and named in the summary (unwritten_first and
  // unwritten_count), and a thread still blocked in a write is left behind:
  // the caller should then end the process soon. Call once, after the
  // relays have stopped submitting; later calls return the same totals.
  RecorderSummary finish(std::chrono::milliseconds write_out_limit = std::chrono::seconds(2));

 private:
  void submit_tagged(Direction direction, LineBatch& lines, MonotonicClock::time_point arrival, uint64_t left_out,
                     std::shared_ptr<const HttpTag> http, bool exchange, uint64_t latency_us);
  struct State;
  explicit Recorder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The one line for standard error at the end of a recorded run, for example
// "  [*] Recorded 12 messages to trace.jsonl: 3 tool calls, 1 error,
// 0 alerts, 1 finding, 2 invalid lines, 0 dropped records\n".
// When the file was deleted during the run, the line says so instead:
// "  [*] Recorded nothing to trace.jsonl: the file was deleted during the run
// (12 messages lost)\n".
std::string summary_line(const RecorderSummary& summary, const std::string& path);

// The error line for records the file did not take in time, "" when there
// were none: "Error: writing the record trace.jsonl: the file took too long;
// records 1001 to 2048 (1048 records) not written\n".
std::string unwritten_line(const RecorderSummary& summary, const std::string& path);

}  // namespace kmi
