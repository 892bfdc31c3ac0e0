/*
 * Decides which fields cross the proxy and which Host and Origin values count as loopback. Both
 * head builders copy the received fields in order, leave out those that is_hop_by_hop finds for
 * that message, and append the proxy's own framing and connection fields. The loopback checks
 * compare text alone and resolve no name. proxy_answer builds a whole response for the cases where
 * the proxy answers by itself.
 */
#include "http/http_forward_rules.hpp"

#include <array>

namespace kmi {

namespace {

constexpr std::array<std::string_view, 6> kHopByHop = {
    "connection", "keep-alive", "te", "trailer", "transfer-encoding", "upgrade"};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// True when a Connection field of `head` names `name` among its tokens.
bool named_by_connection(std::string_view name, const HttpHead& head) {
  // Searches all Connection fields, as there may be several. "close, X-Trace" gives the tokens
  // "close" and "X-Trace", so a field X-Trace is dropped from that message.
  for (const HttpField& field : head.fields) {
    if (!equal_ignoring_case(field.name, "connection")) continue;
    std::string_view rest = field.value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view token = trim(rest.substr(0, comma));
      if (equal_ignoring_case(token, name)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 502: return "Bad Gateway";
    case 504: return "Gateway Timeout";
    default: return "Error";
  }
}

}  // namespace

// `head` must be the head as received: the one being built has already lost the Connection field
// that names further fields.
bool is_hop_by_hop(std::string_view name, const HttpHead& head) {
  for (std::string_view hop : kHopByHop)
    if (equal_ignoring_case(name, hop)) return true;
  if (name.size() >= 6 && equal_ignoring_case(name.substr(0, 6), "proxy-")) return true;
  return named_by_connection(name, head);
}

bool is_loopback_host(std::string_view host) {
  host = trim(host);
  std::string_view name = host;
  std::string_view port;
  // An IPv6 address contains colons itself, so the port is looked for only after the bracket:
  // "[::1]:8080" gives the name "[::1]" and the port "8080". Without brackets, "::1" splits at its
  // first colon into an empty name and is refused.
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (port.empty()) return false;
    }
  } else {
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
      if (port.empty()) return false;
    }
  }
  // When no port was given, `port` is empty and passes both checks.
  if (port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  // The whole name must match, so "localhost.example.com" and an empty host are both refused.
  return name == "127.0.0.1" || equal_ignoring_case(name, "localhost") || name == "[::1]";
}

bool is_loopback_origin(std::string_view origin) {
  origin = trim(origin);
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (origin.size() > scheme.size() && equal_ignoring_case(origin.substr(0, scheme.size()), scheme))
      return is_loopback_host(origin.substr(scheme.size()));
  }
  return false;
}

HttpHead upstream_request_head(const HttpHead& client, const ForwardSettings& settings) {
  HttpHead out;
  out.method = client.method;
  out.target = client.target;
  out.chunked = client.chunked;
  out.keep_alive = client.keep_alive;
  // Room for the four fields the proxy may add itself: Host, Accept-Encoding, Transfer-Encoding
  // and Connection.
  out.fields.reserve(client.fields.size() + settings.extra_fields.size() + 4);
  for (const HttpField& field : client.fields) {
    if (is_hop_by_hop(field.name, client)) continue;
    if (equal_ignoring_case(field.name, "host") || equal_ignoring_case(field.name, "accept-encoding")) continue;
    // Each client field with the name of an extra one is left out, repeated ones too; the extra
    // fields are then added once, after the loop.
    bool replaced = false;
    for (const HttpField& extra : settings.extra_fields)
      if (equal_ignoring_case(field.name, extra.name)) replaced = true;
    if (!replaced) out.fields.push_back(field);
  }
  for (const HttpField& extra : settings.extra_fields) out.fields.push_back(extra);
  out.fields.push_back({"Host", settings.authority});
  out.fields.push_back({"Accept-Encoding", "identity"});
  // The received Transfer-Encoding was dropped as hop-by-hop, so it is stated anew. The caller
  // must then write the body with append_chunk and kLastChunk.
  if (client.chunked) out.fields.push_back({"Transfer-Encoding", "chunked"});
  if (!client.keep_alive) out.fields.push_back({"Connection", "close"});
  return out;
}

// The caller must pass `close_after` as true when `until_close` is set, since only the close then
// tells the client where the body ends.
HttpHead client_response_head(const HttpHead& upstream, bool close_after) {
  HttpHead out;
  out.status = upstream.status;
  out.reason = upstream.reason;
  out.chunked = upstream.chunked;
  out.until_close = upstream.until_close;
  out.keep_alive = !close_after;
  out.fields.reserve(upstream.fields.size() + 2);
  for (const HttpField& field : upstream.fields)
    if (!is_hop_by_hop(field.name, upstream)) out.fields.push_back(field);
  if (upstream.chunked) out.fields.push_back({"Transfer-Encoding", "chunked"});
  if (close_after) out.fields.push_back({"Connection", "close"});
  return out;
}

std::string proxy_answer(int status, std::string_view json_body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(json_body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += json_body;
  return out;
}

}  // namespace kmi
