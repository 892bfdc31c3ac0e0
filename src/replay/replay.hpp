#pragma once

// `replay`: a recorded trace played back over stdio.
//   serve   answers as the trace's server did (replay_serve.hpp);
//   verify  runs a server on the trace's requests and compares its answers
//           with the recorded ones (replay_verify.hpp);
//   load    drives servers with the trace's requests, open loop, and
//           measures their latency (replay_load.hpp).
// The session replayed is the trace's last one unless --session names
// another. Runs on the main thread.

#include "replay/replay_command.hpp"
#include "base/status.hpp"

namespace kmi {

// Runs `command`; `exit_code` is the status the process ends with: serve 1
// when a request was missed, verify 1 when an answer differs and 2 when the
// server cannot be run, load 1 when a server could not be run or died.
Status run_replay(const ReplayCommand& command, int& exit_code);

}  // namespace kmi
