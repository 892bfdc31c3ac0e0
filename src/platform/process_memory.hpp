#pragma once

// How much memory a running process has used at its peak, for reports on
// servers that the program drives. Callable from any thread.

#include <cstdint>
#include <optional>

namespace kmi {

// The peak resident memory, in bytes, of the process `pid` and of the
// processes it started that are still running (a server started through a
// launcher such as npx runs in a grandchild): the sum of each one's own
// peak. Nothing once the process has gone or when the system does not say.
std::optional<uint64_t> peak_memory_bytes(int pid);

}  // namespace kmi
