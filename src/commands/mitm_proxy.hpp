#pragma once

// The interception proxy: an HTTP listener on 127.0.0.1 that answers every
// connection with one fixed response echoing the request line it received.
//
// Each connection is read until its first line feed, 4096 bytes, the end of
// its input or its deadline, whichever comes first; then answered with
// "HTTP/1.1 200 OK" and a JSON body naming that line (proxy_request.hpp), and
// closed cleanly: the sending side is shut down and whatever the client still
// sends is read and dropped (for at most 1 s or 64 KiB), so that the client
// sees the end of the answer rather than a reset. A client that has sent
// nothing by its deadline is closed without an answer. While the process is
// out of file descriptors, a connection that has waited 1 s without sending
// its whole request line is handled as if its deadline had passed, so that
// idle clients cannot keep new ones out. Nothing is forwarded and nothing is
// printed per connection.
//
// Test hook: the environment variable KMI_TEST_PROXY_DEADLINE_MS, when it
// holds a positive number of milliseconds, replaces the 10 s deadline. It
// exists so that tests need not wait 10 s; it is not a setting for users.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/status.hpp"

namespace kmi {

// What a run of `proxy` is asked to do; the command line fills one in.
struct ProxyOptions {
  uint16_t port = 0;
  std::optional<std::string> upstream;     // forward to this URL instead of answering
  std::vector<std::string> headers;        // 'NAME: VALUE' to add upstream, in order
  std::optional<std::string> upstream_ca;  // the CA file for the upstream
  std::optional<std::string> record_path;  // the trace file, when recording
  bool redact = true;                      // redact secrets in the record
  std::optional<std::string> pin_path;     // the tool baseline, when pinning
};

// With --upstream, runs the forwarding proxy instead (http_forwarder.hpp),
// after checking the URL and the --header values (a usage fault is returned
// as an invalid-input failure).
//
// Serves until the process is ended from outside. Returns after reporting on
// standard error that the port could not be bound, with `exit_code` set to 1,
// and with the system's error when not even one worker could start. Called
// on the main thread, which then serves as one of the workers: one per logical
// processor, each accepting on the shared listening socket and answering the
// connections it accepted, so that no connection moves between threads
// (platform/listener.hpp).
Status run_mitm_proxy(const ProxyOptions& command, int& exit_code);

}  // namespace kmi
