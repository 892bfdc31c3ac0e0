/*
 * Closes a held descriptor once; resetting an empty owner does nothing.
 */
#include "platform/fd.hpp"

#include <unistd.h>

namespace kmi {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace kmi
