#pragma once

// The interception proxy: an HTTP listener on 127.0.0.1 that answers every
// connection with one fixed response echoing the first line it received.

#include <cstdint>

#include "status.hpp"

namespace kmi {

// Serves until the process is ended from outside. Returns (with success) only
// after reporting that the port could not be bound. Called on the main thread.
Status run_mitm_proxy(uint16_t port);

}  // namespace kmi
