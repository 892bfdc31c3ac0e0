#pragma once

// A pipe whose two ends close themselves, for tests that drive a reader,
// writer or server over a real pipe.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/fd.hpp"

namespace kmi::testing {

struct TestPipe {
  UniqueFd read_end;
  UniqueFd write_end;
  TestPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
  }
};

}  // namespace kmi::testing
