#include "replay/replay_serve.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/child_process.hpp"
#include "mcp/line_io.hpp"
#include "platform/stream.hpp"

namespace kmi {
namespace {

constexpr std::string_view kParseErrorResponse =
    R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
constexpr std::string_view kInvalidRequestResponse =
    R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})";
constexpr std::string_view kOverLongResponse =
    R"({"error":{"code":-32600,"message":"Invalid Request: line longer than 16777216 bytes"},"id":null,"jsonrpc":"2.0"})";

// The id the passthrough server's own initialize goes out with; its answer
// is not passed on.
constexpr std::string_view kPrivateInitializeId = "kmi-replay-initialize";

// How long progress notifications go out before their answer.
constexpr std::chrono::milliseconds kProgressLead(5);

// Answers collected before they must be written.
constexpr size_t kMaxPendingBytes = 64 * 1024;

// Our standard output, shared with the passthrough relay.
class SharedOutput {
 public:
  explicit SharedOutput(NativeHandle output) : writer_(output) {}
  Status write_lines(std::string_view lines) {
    std::lock_guard<std::mutex> lock(mutex_);
    return writer_.write_lines(lines);
  }

 private:
  std::mutex mutex_;
  LineWriter writer_;
};

// The real server behind the replay: what the trace cannot answer goes to
// it, and whatever it writes comes back to the client unchanged.
class Passthrough {
 public:
  Status start(const PassthroughServer& server, SharedOutput& output) {
    ChildOptions options;
    options.die_with_parent = true;
    if (Status status = ChildProcess::start(server.cmd, server.args, child_, options); !status.ok())
      return status;
    stdin_ = child_.take_stdin();
    stdout_ = child_.take_stdout();
    writer_.emplace(stdin_.get());
    relay_ = std::thread([this, &output] { relay(output); });
    return Status::success();
  }

  // Hands `line` on; a server that has gone is noticed by the relay.
  void send(std::string_view line) {
    if (writer_) (void)writer_->write_line(line);
  }

  // Closes the server's input, lets its output drain and waits for it.
  void finish() {
    writer_.reset();
    stdin_.reset();
    if (relay_.joinable()) relay_.join();
    child_.wait();
  }

 private:
  void relay(SharedOutput& output) {
    LineBatchReader reader(stdout_.get());
    std::vector<LineBatchReader::Piece> pieces;
    std::string lines;
    while (reader.next(pieces) == LineBatchReader::Result::kBatch) {
      for (const LineBatchReader::Piece& piece : pieces) {
        if (!piece.over_long && piece.text.find(kPrivateInitializeId) != std::string_view::npos) {
          // The answer to our own initialize stays here.
          const std::optional<JsonValue> value = read_value(piece.text);
          if (value && value->is_object() && value->value("id", JsonValue()) == kPrivateInitializeId)
            continue;
        }
        lines += piece.text;
        if (piece.ends_line) lines += '\n';
      }
      if (!lines.empty() && !output.write_lines(lines).ok()) break;
      lines.clear();
    }
  }

  ChildProcess child_;
  UniqueHandle stdin_;
  UniqueHandle stdout_;
  std::optional<LineWriter> writer_;
  std::thread relay_;
};

void append_miss_error(std::string& out, std::string_view id_text, const RequestKey& key,
                       const std::optional<NearMiss>& nearest, bool strict_order) {
  JsonValue error = {{"code", kReplayMissCode},
                     {"message", "replay: " + describe_miss(key, nearest, strict_order)}};
  if (nearest) {
    JsonValue data = {{"nearest_seq", nearest->seq}, {"nearest", nearest->label}};
    if (!nearest->first_pointer.empty()) data["pointer"] = nearest->first_pointer;
    error["data"] = std::move(data);
  }
  out += R"({"error":)";
  append_compact(out, error);
  out += R"(,"id":)";
  out += id_text;
  out += R"(,"jsonrpc":"2.0"})";
  out += '\n';
}

}  // namespace

Status serve_replay(NativeHandle input, NativeHandle output, AnswerBook& book,
                    const PassthroughServer* passthrough_server, ServeTotals& totals) {
  SharedOutput shared(output);
  std::optional<Passthrough> passthrough;
  if (passthrough_server != nullptr) {
    passthrough.emplace();
    if (Status status = passthrough->start(*passthrough_server, shared); !status.ok()) return status;
  }
  LineBatchReader reader(input);
  std::vector<LineBatchReader::Piece> pieces;
  std::string pending;
  bool prologue_sent = false;
  QuickKeyReader quick;
  std::string quick_key;
  std::string quick_id;
  Status result = Status::success();
  const bool strict = book.table().rules().strict_order;
  while (result.ok() && reader.next(pieces) == LineBatchReader::Result::kBatch) {
    for (const LineBatchReader::Piece& piece : pieces) {
      if (piece.over_long) {
        if (piece.ends_line) {
          pending += kOverLongResponse;
          pending += '\n';
        }
        continue;
      }
      // Most requests are keyed in one pass, without building their value,
      // and most are answered by a recorded key that needs no redaction:
      // one that the request's own text meets needs none either, and the
      // request is answered without being looked at for secrets.
      std::optional<uint32_t> quick_answer;
      if (!passthrough && quick.read_plain(piece.text, book.table().rules(), quick_key, quick_id))
        quick_answer = book.table().take_plain(quick_key);
      if (!quick_answer && !passthrough &&
          quick.read(piece.text, book.table().rules(), quick_key, quick_id)) {
        quick_answer = book.table().take(quick_key);
      }
      if (quick_answer) {
        if (!prologue_sent) {
          pending += book.prologue();
          prologue_sent = true;
        }
        book.write_answer(*quick_answer, quick_id, pending);
        ++totals.answered;
        if (pending.size() >= kMaxPendingBytes) {
          result = shared.write_lines(pending);
          pending.clear();
        }
        continue;
      }
      // Not answered: read the full way below, for what a miss needs.
      std::optional<JsonValue> value = read_value(piece.text);
      if (!value) {
        pending += kParseErrorResponse;
        pending += '\n';
        continue;
      }
      if (!value->is_object()) {
        pending += kInvalidRequestResponse;
        pending += '\n';
        continue;
      }
      const auto method = value->find("method");
      const auto id = value->find("id");
      const bool is_request = method != value->end() && method->is_string() && id != value->end();
      if (!is_request) {
        // A notification, or the client's answer to a request of the
        // passthrough server: never answered here.
        if (passthrough) passthrough->send(piece.text);
        continue;
      }
      const std::string id_text = write_compact(*id);
      const std::string progress_token = progress_token_of(*value);
      const bool initialize = passthrough && *method == "initialize";
      std::optional<JsonValue> own_initialize;
      if (initialize) own_initialize = *value;
      const RequestKey key = request_key(std::move(*value), book.table().rules());
      const std::optional<uint32_t> answer = book.table().take(key.key);
      if (answer) {
        if (!prologue_sent) {
          pending += book.prologue();
          prologue_sent = true;
        }
        const size_t before = pending.size();
        book.write_progress(*answer, progress_token, pending);
        if (pending.size() > before) {
          // Progress goes out on its own, a moment before the answer, as
          // the recorded server sent it while it worked: clients handle a
          // progress notification that comes with its request's answer
          // after the answer, when the request is no longer theirs.
          result = shared.write_lines(pending);
          pending.clear();
          std::this_thread::sleep_for(kProgressLead);
        }
        book.write_answer(*answer, id_text, pending);
        ++totals.answered;
        if (own_initialize) {
          (*own_initialize)["id"] = std::string(kPrivateInitializeId);
          passthrough->send(write_compact(*own_initialize));
        }
      } else if (passthrough) {
        // What is already answered goes out first, so that the order of
        // answers follows the order of requests wherever it can.
        if (!pending.empty()) {
          result = shared.write_lines(pending);
          pending.clear();
        }
        passthrough->send(piece.text);
        ++totals.passed;
      } else {
        append_miss_error(pending, id_text, key, book.table().nearest(key), strict);
        ++totals.missed;
      }
      if (pending.size() >= kMaxPendingBytes) {
        result = shared.write_lines(pending);
        pending.clear();
      }
    }
    if (result.ok() && !pending.empty()) result = shared.write_lines(pending);
    pending.clear();
  }
  if (passthrough) passthrough->finish();
  return result;
}

}  // namespace kmi
