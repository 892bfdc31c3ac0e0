/*
 * Declares an entry point that reports through a Status and an exit code.
 */
#pragma once
#include "cli.hpp"
#include "status.hpp"
namespace kmi {
Status run_replay_load(const ReplayCommand& command, int& exit_code);
}
