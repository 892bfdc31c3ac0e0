/*
 * Returns a failed Status without reading the command or setting the exit code.
 */
#include "replay_verify.hpp"
namespace kmi {
Status run_replay_verify(const ReplayCommand&, int&) { return Status::failure("not yet"); }
}
