/*
 * Declares the verify entry point, with the exit code as an output parameter.
 */
#pragma once
#include "cli.hpp"
#include "status.hpp"
namespace kmi {
Status run_replay_verify(const ReplayCommand& command, int& exit_code);
}
