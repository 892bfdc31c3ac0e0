#include "replay/replay.hpp"

#include <memory>
#include <optional>

#include "platform/handle.hpp"
#include "platform/os.hpp"
#include "replay/replay_answers.hpp"
#include "replay/replay_load.hpp"
#include "replay/replay_serve.hpp"
#include "replay/replay_trace.hpp"
#include "replay/replay_verify.hpp"

namespace kmi {
namespace {

std::string counted(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

Status run_serve(const ReplayCommand& command, int& exit_code) {
  // The trace is read through once (twice when a session started after
  // the first): there is no pass to find the sessions first.
  std::unique_ptr<ReplayTraceReader> reader;
  if (Status status = ReplayTraceReader::open_in_one_pass(command.trace, command.session, reader);
      !status.ok()) {
    return status;
  }
  MatchRules rules{command.ignore, command.strict_order};
  std::optional<AnswerBook> read_book;
  for (bool read_again = true; read_again;) {
    read_book.emplace(rules, TraceFlow::kToServer, /*with_messages_around=*/true);
    if (Status status = read_book->read(*reader); !status.ok()) return status;
    if (Status status = reader->finish_pass(read_again); !status.ok()) return status;
  }
  AnswerBook& book = *read_book;
  PassthroughServer server{command.cmd, command.args};
  ServeTotals totals;
  Status status = serve_replay(standard_input(), standard_output(), book,
                               command.passthrough ? &server : nullptr, totals);
  std::string line = "  [*] Replayed " + command.trace + ": " +
                     counted(totals.answered, "request answered", "requests answered") + ", " +
                     std::to_string(totals.missed) + " missed, " +
                     counted(book.table().unused(), "recorded request unused",
                             "recorded requests unused");
  if (command.passthrough) line += ", " + std::to_string(totals.passed) + " passed through";
  const std::string skipped = describe_skips(reader->skips(), book.orphans());
  if (!skipped.empty()) line += " (" + skipped + ")";
  write_stderr(line + "\n");
  if (!status.ok()) return status;
  exit_code = totals.missed > 0 ? 1 : 0;
  return Status::success();
}

}  // namespace

Status run_replay(const ReplayCommand& command, int& exit_code) {
  exit_code = 0;
  switch (command.action) {
    case ReplayAction::kServe: return run_serve(command, exit_code);
    case ReplayAction::kVerify: return run_replay_verify(command, exit_code);
    case ReplayAction::kLoad: return run_replay_load(command, exit_code);
  }
  return Status::success();
}

}  // namespace kmi
