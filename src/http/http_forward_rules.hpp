#pragma once

// What the forwarding proxy changes in the heads it passes on, and which
// requests its listener refuses, without any socket. Everything else in a
// head passes unchanged, in order, with its case.
//
// Hop-by-hop fields belong to one connection and are dropped in both
// directions: Connection and every field it names, Keep-Alive, TE, Trailer,
// Transfer-Encoding, Upgrade and Proxy-*. The proxy sets the framing and the
// connection's fate anew on each side.
//
// Pure functions, callable from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "http/http_codec.hpp"

namespace kmi {

struct ForwardSettings {
  // The upstream's authority (host, and port when not the scheme's default),
  // sent as Host.
  std::string authority;
  // Fields that replace any of the same name the client sent (--header).
  std::vector<HttpField> extra_fields;
};

// True for a field that is hop-by-hop in a message with `head`'s fields.
bool is_hop_by_hop(std::string_view name, const HttpHead& head);

// True for a Host value naming loopback: 127.0.0.1, localhost or [::1], with
// or without a port.
bool is_loopback_host(std::string_view host);

// True for an Origin on loopback: http:// or https:// followed by a loopback
// host as above.
bool is_loopback_origin(std::string_view origin);

// The head to send upstream for the client's request `client`: hop-by-hop
// fields, Host and Accept-Encoding dropped; the extra fields in place of
// their namesakes; then Host, Accept-Encoding: identity (so that what passes
// is plain text), Transfer-Encoding: chunked when the body is chunked, and
// Connection: close when the client asked for it.
HttpHead upstream_request_head(const HttpHead& client, const ForwardSettings& settings);

// The head to send the client for the upstream's response `upstream`:
// hop-by-hop fields dropped; Transfer-Encoding: chunked when the body is
// chunked; Connection: close when `close_after` (the body runs until the
// close, or either side asked to close).
HttpHead client_response_head(const HttpHead& upstream, bool close_after);

// A complete answer made by the proxy itself: `status` with a short JSON
// body, and Connection: close.
std::string proxy_answer(int status, std::string_view json_body);

}  // namespace kmi
