/*
 * Both functions return at once, printing nothing and leaving the ring unread.
 */
#include "console.hpp"

namespace kmi {

void print_banner() {}

void render_dashboard(const FrameRingBuffer&) {}

}  // namespace kmi
