/*
 * Fails each call with "not yet" and leaves the exit code untouched.
 */
#include "replay_load.hpp"
namespace kmi {
Status run_replay_load(const ReplayCommand&, int&) { return Status::failure("not yet"); }
}
