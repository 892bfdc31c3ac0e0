#pragma once

// Fixed console output on standard output: the banner and the telemetry
// dashboard. Each line is written and flushed whole. Callable from any thread,
// though lines from concurrent callers may interleave.

#include "ring_buffer.hpp"

namespace kmi {

// The four-line boxed title.
void print_banner();

// The counters of `ring` and its five newest frames. Only reads the ring.
void render_dashboard(const FrameRingBuffer& ring);

}  // namespace kmi
