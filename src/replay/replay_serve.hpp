#pragma once

// `replay serve TRACE`: an MCP server on standard input and output that
// answers as the trace's server did (see replay_answers.hpp for what goes
// out around each answer, replay_match.hpp for how requests are matched).
//
// Each request gets the recorded answer for its key with its own id in
// place of the recorded one; notifications and responses get no answer. A
// request the trace cannot answer gets a JSON-RPC error (code -32001) whose
// message names the nearest recorded request and the first pointer that
// differs, or, with a passthrough server, goes to that server, whose lines
// come back unchanged. The passthrough server is initialised with the
// client's own initialize request (its answer is not passed on) and gets the
// client's notifications and answers.
//
// Like `mock`, the loop answers every line of one read and writes the
// answers with one write before reading again. Most request lines are keyed
// in one pass without building their value (QuickKeyReader), and most of
// those without a look for secrets, when the key they meet was recorded
// needing no redaction (ReplayTable::take_plain); the rest, and every miss,
// are read whole. Runs on the calling thread;
// a passthrough server's output is relayed by one more thread.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/handle.hpp"
#include "replay/replay_answers.hpp"
#include "base/status.hpp"

namespace kmi {

struct ServeTotals {
  uint64_t answered = 0;  // from the trace
  uint64_t missed = 0;    // answered with the miss error
  uint64_t passed = 0;    // handed to the passthrough server
};

// The error code of a request the trace cannot answer.
inline constexpr int kReplayMissCode = -32001;

struct PassthroughServer {
  std::string cmd;
  std::vector<std::string> args;
};

// Serves `book` on `input` and `output` until the input ends. With a
// passthrough server, starts it first (failing when it cannot be started)
// and waits for it at the end.
Status serve_replay(NativeHandle input, NativeHandle output, AnswerBook& book,
                    const PassthroughServer* passthrough, ServeTotals& totals);

}  // namespace kmi
