#pragma once

// What a run of `replay` is asked to do: the action, the trace and its
// session, and each action's settings. The command line (commands/cli.hpp)
// fills one in; the replay reads nothing else of it. A plain value.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kmi {

// `replay serve|verify|load`: a trace played back (see replay.hpp).
enum class ReplayAction { kServe, kVerify, kLoad };

struct ReplayCommand {
  ReplayAction action = ReplayAction::kServe;
  std::string trace;                // the trace file
  std::string session = "last";     // --session ID|last
  bool strict_order = false;        // --order strict
  std::vector<std::string> ignore;  // --ignore POINTER, repeatable
  bool passthrough = false;         // serve --on-miss passthrough
  bool json = false;                // verify, load: --json
  uint32_t sessions = 1;            // load --sessions N
  std::optional<double> rate;       // load --rate R (requests per second)
  std::optional<double> speed;      // load --speed X
  std::optional<uint64_t> duration_ms;  // load --duration D
  uint64_t timeout_ms = 10000;          // verify, load: --timeout D
  std::string cmd;                  // the server (serve: with passthrough only)
  std::vector<std::string> args;
};

}  // namespace kmi
