#pragma once

// The forwarding proxy: an HTTP/1.1 listener on 127.0.0.1 that passes every
// request to one upstream server and every answer back, as the bytes arrive.
//
// Each client connection gets its own upstream connection at its first
// request, kept while the client keeps its own. When the upstream closes,
// the client's connection is closed too; when the client closes with a
// request in flight, the upstream connection is closed (closing a stream
// cancels its request). A plain-TCP upstream connection with nothing in
// flight when its client leaves is kept idle for the next client on the
// same worker (upstream_pool.hpp), so that a new client costs no connect.
// Heads are read with llhttp (http_codec.hpp) and passed on with the changes
// of http_forward_rules.hpp; bodies pass piece by piece as they are read,
// never collected, so an event stream reaches the client event by event.
// A response stream that is open and silent is never timed out.
//
// The proxy answers by itself, and closes, in these cases (nothing reaches
// the upstream):
//   - 421 for a Host that is not loopback (DNS rebinding), 403 for an Origin
//     that is not loopback;
//   - 400 for a malformed request (both Content-Length and
//     Transfer-Encoding included), 431 for a head over 16 KiB;
//   - 502 with a JSON body naming the cause when the upstream refuses, is
//     unreachable or fails the TLS handshake (also a line on standard error);
//     504 when no connection is made within 10 s.
// A client has 10 s to send a whole request head while nothing is in flight
// on its connection; otherwise its connection is closed.
//
// Test hooks: KMI_TEST_PROXY_DEADLINE_MS replaces the 10 s for a request
// head, KMI_TEST_PROXY_CONNECT_MS the 10 s for a connection; each when it
// holds a positive number of milliseconds. Not settings for users.
//
// Threads: run_forwarder is called on the main thread, which serves as one
// of the workers (one per logical processor). Each worker runs an Asio
// context of its own; a connection belongs to one of them for its life.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/http_codec.hpp"
#include "base/status.hpp"
#include "http/upstream_url.hpp"

namespace kmi {

struct ForwarderOptions {
  uint16_t port = 0;
  UpstreamUrl upstream;
  std::vector<HttpField> extra_fields;  // --header, in order
  std::string upstream_ca;              // --upstream-ca FILE; empty for none
  // --record FILE, --no-redact, --pin FILE (http_record.hpp).
  std::optional<std::string> record_path;
  bool redact = true;
  std::optional<std::string> pin_path;
};

// Serves until SIGINT or SIGTERM (then finishes the record, prints its
// summary line and returns with success) or until the process is ended
// otherwise. Prints the banner, the
// start line and the listening line (the local URL with the upstream's path).
// A port that cannot be bound is reported on standard error and sets
// `exit_code` to 1; an unusable setting (a CA file that cannot be read, TLS
// where it is not supported) is returned as a failure.
Status run_forwarder(const ForwarderOptions& options, int& exit_code);

}  // namespace kmi
