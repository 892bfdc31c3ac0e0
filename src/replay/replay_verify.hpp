#pragma once

// `replay verify TRACE -- CMD [ARGS]...`: did the server's answers change?
//
// Starts the server, sends the trace's client messages in their recorded
// order (as recorded: ids, redactions and all), and wherever the trace
// holds an answer, waits for the server's answer to that request before
// sending what the trace sent after it. Each answer is compared with the
// recorded one under the matching rules (replay_match.hpp: ids, "_meta",
// redaction, --ignore pointers) and reported as
//   same                 equal after normalisation;
//   changed              with the pointers that differ, old and new value;
//   error shape changed  an answer that failed and now does not, or the
//                        other way round, or another error code;
//   missing              no answer within --timeout, or the server ended;
//   extra                an answer to a request the trace left unanswered,
//                        or to no request at all.
// The server's own requests (sampling, roots, elicitation) are answered
// with the client's recorded answers (matched by the same rules). The report
// is written as it goes (text, or one JSON document with --json), so memory
// stays bounded by the requests in flight, not by the trace's length.
//
// Exit status: 0 when every answer is the same, 1 when any differs or is
// missing or extra, 2 when the server cannot be run.

#include "replay/replay_command.hpp"
#include "base/status.hpp"

namespace kmi {

Status run_replay_verify(const ReplayCommand& command, int& exit_code);

}  // namespace kmi
