/*
 * Replays a recorded run against a live server and judges each answer. The trace is read twice: a
 * first pass collects the client's answers to the server, then the main loop sends the client's
 * messages and stops at each recorded response until the live one is in. The callbacks given to
 * the server run beside that loop, answer the server's own requests at once and file its answers
 * by id in LiveState, whose mutex guards what both sides touch. Answers still filed there at the
 * end become extras.
 */
#include "replay/replay_verify.hpp"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/os.hpp"
#include "replay/replay_answers.hpp"
#include "replay/replay_verify_report.hpp"
#include "replay/replay_session.hpp"
#include "replay/replay_trace.hpp"

namespace kmi {
namespace {

// Differences counted per answer; the report shows the first few.
constexpr size_t kMaxDifferences = 100;
constexpr size_t kShownDifferences = 5;
// How long the server gets to exit once its input is closed.
constexpr std::chrono::milliseconds kExitGrace(2000);

// A request sent whose recorded answer has not been reached yet.
struct Sent {
  // Compared with a response's req_seq, so that a reused id does not pair it with the wrong
  // request.
  uint64_t seq = 0;
  std::string label;
  // The timeout runs from here, not from the moment the main loop begins to wait.
  MonotonicClock::time_point at;
};

// What the reader thread hands the main thread.
struct LiveState {
  // Held for each change to the members below while the server runs; parsing and sending happen
  // outside it.
  std::mutex mutex;
  std::condition_variable changed;
  // An answer stays here until the main loop takes it; a second one with the same id replaces the
  // first.
  std::unordered_map<std::string, JsonValue> answers;  // by the id's compact text
  // Set when the server's output ends, so that a waiting main loop wakes at once instead of
  // sitting out the timeout.
  bool ended = false;
  uint64_t asked = 0;             // the server's own requests
  uint64_t asked_unanswered = 0;  // ... that the trace had no answer to
  uint64_t notifications = 0;
  uint64_t invalid = 0;
};

// `id_text` is already JSON and goes in as it is, while the message is escaped by append_compact
// because the label comes from the server's request. -32601 is JSON-RPC's "method not found".
std::string asked_error(std::string_view id_text, const RequestKey& key) {
  std::string out = R"({"error":{"code":-32601,"message":)";
  append_compact(out, JsonValue("replay: the trace holds no answer to " + key.label));
  out += R"(},"id":)";
  out += id_text;
  out += R"(,"jsonrpc":"2.0"})";
  out += '\n';
  return out;
}

// How one live answer compares with the recorded one.
VerifyEntry judge(uint64_t seq, const std::string& label, const JsonValue& recorded,
                  const JsonValue& live, const MatchRules& rules) {
  VerifyEntry entry;
  entry.seq = seq;
  entry.label = label;
  const JsonValue old_normal = normalise_message(recorded, rules);
  const JsonValue new_normal = normalise_message(live, rules);
  entry.differences = diff_values(old_normal, new_normal, kMaxDifferences);
  // Counted before the list is shortened: 12 differences give a count of 12 with 5 kept. Counting
  // stops at kMaxDifferences, so 100 can mean more.
  entry.difference_count = entry.differences.size();
  if (entry.differences.size() > kShownDifferences) entry.differences.resize(kShownDifferences);
  const bool was_error = answer_is_error(recorded);
  const bool is_error = answer_is_error(live);
  // Null stands for an answer without an error object or without a code, so two successful answers
  // compare equal here.
  const JsonValue old_code = recorded.contains("error") && recorded["error"].is_object()
                                 ? recorded["error"].value("code", JsonValue())
                                 : JsonValue();
  const JsonValue new_code = live.contains("error") && live["error"].is_object()
                                 ? live["error"].value("code", JsonValue())
                                 : JsonValue();
  // Equality after normalising comes first, so a code that the rules ignore cannot fail an answer.
  // Otherwise code -32601 turning into -32602 is an error shape change, while the same code with
  // another message text is only a change.
  if (entry.difference_count == 0) {
    entry.verdict = Verdict::kSame;
  } else if (was_error != is_error || old_code != new_code) {
    entry.verdict = Verdict::kErrorShapeChanged;
  } else {
    entry.verdict = Verdict::kChanged;
  }
  return entry;
}

}  // namespace

// A trace that cannot be read comes back as a failed Status; a server that cannot be started is
// reported here and comes back as success with exit code 2.
Status run_replay_verify(const ReplayCommand& command, int& exit_code) {
  std::unique_ptr<ReplayTraceReader> reader;
  if (Status status = ReplayTraceReader::open(command.trace, command.session, reader); !status.ok())
    return status;
  const MatchRules rules{command.ignore, command.strict_order};
  // The client's answers to the server's own requests, from a first pass.
  AnswerBook client_answers(rules, TraceFlow::kToAgent, /*with_messages_around=*/false);
  if (Status status = client_answers.read(*reader); !status.ok()) return status;
  // The first pass used the reader up. Rewinding also clears its skip counts, so lines passed over
  // are not counted twice.
  if (Status status = reader->rewind(); !status.ok()) return status;

  VerifyReport report(command, reader->run());
  // Declared before `server` and so destroyed after it, because the callbacks hold references to
  // it.
  LiveState live;
  ServerSession server;
  Status started = server.start(
      command.cmd, command.args,
      [&live, &client_answers, &server, &rules](std::string_view line, MonotonicClock::time_point) {
        std::optional<JsonValue> value = read_value(line);
        if (!value || !value->is_object()) {
          std::lock_guard<std::mutex> lock(live.mutex);
          ++live.invalid;
          return;
        }
        const auto method = value->find("method");
        const auto id = value->find("id");
        // A string "method" marks a request or, without an id, a notification; anything else with
        // an id is taken as an answer.
        if (method != value->end() && method->is_string()) {
          if (id == value->end()) {
            std::lock_guard<std::mutex> lock(live.mutex);
            ++live.notifications;
            return;
          }
          const RequestKey key = request_key(*value, rules);
          const std::optional<uint32_t> answer = client_answers.table().take(key.key);
          std::string out;
          if (answer) {
            client_answers.write(*answer, write_compact(*id), "", out);
          } else {
            out = asked_error(write_compact(*id), key);
          }
          (void)server.send(out);
          // Locked only after the send, so a slow write to the server does not keep the main loop
          // from the answers.
          std::lock_guard<std::mutex> lock(live.mutex);
          ++live.asked;
          if (!answer) ++live.asked_unanswered;
          return;
        }
        if (id == value->end()) {
          std::lock_guard<std::mutex> lock(live.mutex);
          ++live.invalid;
          return;
        }
        // The compact text keeps a string's quotes, so the ids 1 and "1" stay apart.
        const std::string id_text = write_compact(*id);
        std::lock_guard<std::mutex> lock(live.mutex);
        live.answers[id_text] = std::move(*value);
        live.changed.notify_all();
      },
      [&live] {
        std::lock_guard<std::mutex> lock(live.mutex);
        live.ended = true;
        live.changed.notify_all();
      });
  if (!started.ok()) {
    write_stderr("Error: cannot run the server " + describe_command(command.cmd, command.args) +
                 ": " + started.message() + "\n");
    exit_code = 2;
    return Status::success();
  }
  // Begun only once the server runs, so a failed start leaves no report head on the output.
  report.begin();

  const std::chrono::milliseconds timeout(command.timeout_ms);
  std::unordered_map<std::string, Sent> sent;  // by the id's compact text
  uint64_t orphans = 0;
  // Once set, nothing more is sent, but the trace is still read to its end so that each remaining
  // paired answer gets its entry.
  bool server_gone = false;
  TraceMessage record;
  Status status = Status::success();
  for (;;) {
    bool got = false;
    status = reader->next(record, got);
    if (!status.ok() || !got) break;
    if (record.flow == TraceFlow::kToServer) {
      if (record.kind == "response") continue;  // answers to the server: given live
      const std::string line = write_compact(record.message) + "\n";
      if (record.kind == "request") {
        const auto id = record.message.find("id");
        const std::string id_text = id == record.message.end() ? "null" : write_compact(*id);
        // Noted before the send, so time spent blocked in sending counts towards the timeout.
        sent[id_text] = Sent{record.seq, request_key(record.message, rules).label, MonotonicClock::now()};
      }
      if (!server_gone && !server.send(line).ok()) server_gone = true;
      continue;
    }
    if (record.kind != "response") continue;  // the server's own messages come live
    const auto id = record.message.find("id");
    const std::string id_text = id == record.message.end() ? "null" : write_compact(*id);
    const auto it = sent.find(id_text);
    // An orphan has no open request under its id, or names another one: req_seq 7 does not pair
    // with an open request of seq 9.
    if (it == sent.end() || (record.req_seq && *record.req_seq != it->second.seq)) {
      ++orphans;
      continue;
    }
    // Copied, since erasing the entry invalidates `it`.
    const Sent request = it->second;
    sent.erase(it);
    std::optional<JsonValue> answer;
    {
      std::unique_lock<std::mutex> lock(live.mutex);
      // The condition is tested before waiting, so an answer already filed is taken even past the
      // deadline. With a timeout of 5000 ms and a request sent 3 s ago, the wait lasts at most 2 s
      // more.
      live.changed.wait_until(lock, request.at + timeout, [&] {
        return live.ended || live.answers.count(id_text) != 0;
      });
      // Looked up whatever ended the wait: an answer that came just before the server's output
      // ended still counts.
      if (const auto found = live.answers.find(id_text); found != live.answers.end()) {
        answer = std::move(found->second);
        live.answers.erase(found);
      }
      server_gone = server_gone || live.ended;
    }
    if (answer) {
      report.add(judge(request.seq, request.label, record.message, *answer, rules));
    } else {
      VerifyEntry entry;
      entry.seq = request.seq;
      entry.label = request.label;
      entry.verdict = Verdict::kMissing;
      entry.note = server_gone ? "the server had ended" : "no answer within the timeout";
      report.add(entry);
    }
  }
  // Done before the leftovers are listed, so an answer arriving while the server shuts down can
  // still be among them.
  const std::optional<ChildProcess::ExitStatus> exit = server.finish(kExitGrace);
  // Answers to requests the trace left unanswered, or to none sent.
  {
    std::lock_guard<std::mutex> lock(live.mutex);
    std::map<uint64_t, VerifyEntry> extras;  // in the order of the trace
    uint64_t unknown = 0;
    for (const auto& [id_text, value] : live.answers) {
      VerifyEntry entry;
      entry.verdict = Verdict::kExtra;
      const auto request = sent.find(id_text);
      if (request != sent.end()) {
        entry.seq = request->second.seq;
        entry.label = request->second.label;
        entry.note = "the trace holds no answer to it";
        extras[entry.seq] = entry;
      } else {
        entry.label = "id " + id_text;
        entry.note = "an answer to no request sent";
        // Keys from 2^63 upwards sort these after the answers that have a seq, and the counter
        // keeps them from replacing one another.
        extras[(uint64_t{1} << 63) + unknown++] = entry;
      }
    }
    for (auto& [order, entry] : extras) report.add(entry);
  }
  // An error that broke off the loop is returned only now, after the server has been shut down.
  if (!status.ok()) return status;
  VerifyServerFacts facts;
  facts.exit = describe_exit(exit);
  facts.ended_early = server_gone;
  facts.asked = live.asked;
  facts.asked_unanswered = live.asked_unanswered;
  facts.invalid = live.invalid;
  // Orphans of both passes are added up, but the skips are those of the second pass alone.
  facts.skipped = describe_skips(reader->skips(), orphans + client_answers.orphans());
  report.end(facts);
  exit_code = report.all_same() ? 0 : 1;
  return Status::success();
}

}  // namespace kmi
