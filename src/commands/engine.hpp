#pragma once

// The shared state of one run and the dispatch to the chosen subcommand.

#include <memory>

#include "mcp/chronicle.hpp"
#include "commands/cli.hpp"
#include "mcp/ring_buffer.hpp"
#include "base/status.hpp"

namespace kmi {

// Built once after the command line is parsed; not changed afterwards.
struct Engine {
  std::shared_ptr<FrameRingBuffer> ring;
  std::shared_ptr<MerkleChronicle> chronicle;
};

Engine make_engine();

// Runs the subcommand that `cli` names (the self-test when none) and returns
// its result. On success `exit_code` is the status the process ends with:
// 0, or for `inspect` the server's (see run_inspector). Called on the main
// thread.
Status run_command(const Engine& engine, const Cli& cli, int& exit_code);

}  // namespace kmi
