#pragma once

// A pipe whose two ends close themselves, for tests that drive a reader,
// writer or server over a real pipe.

#include <cstdlib>

#include "platform/handle.hpp"

namespace kmi::testing {

struct TestPipe : Pipe {
  TestPipe() {
    if (!open_pipe(*this).ok()) std::abort();
  }
};

}  // namespace kmi::testing
