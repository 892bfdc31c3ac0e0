#include "commands/mitm_proxy.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "mcp/console.hpp"
#include "http/http_forward_rules.hpp"
#include "http/http_forwarder.hpp"
#include "platform/listener.hpp"
#include "platform/os.hpp"
#include "http/proxy_request.hpp"

namespace kmi {
namespace {

using Milliseconds = std::chrono::milliseconds;

constexpr int kListenBacklog = 128;

// How long a client has to send its request line. Like a web server's header
// timeout, it bounds how long an idle client can hold a descriptor, so that
// idle clients cannot keep new ones waiting for longer than this.
constexpr Milliseconds kRequestDeadline{10'000};

// After the answer: how long, and how much, the proxy keeps reading and
// dropping what the client still sends. Closing a socket with unread bytes
// makes the system send a reset, which may destroy the answer in flight.
constexpr Milliseconds kDrainTime{1'000};
constexpr size_t kMaxDrainBytes = 64 * 1024;

// How long writing the answer may take. It is at most about 25 KB, which the
// system takes at once unless the client has stopped reading.
constexpr Milliseconds kAnswerTime{10'000};

// How long a worker rests after a failed accept when it has nothing to evict.
// The usual cause is running out of file descriptors; the listener then
// stays readable, so retrying at once would spin a core.
constexpr Milliseconds kAcceptRetryDelay{50};

// Out of descriptors, a connection that has waited this long without a whole
// request line is closed to make room for one waiting to be accepted. Short
// beside the deadline, so that a flood of idle clients cannot keep new ones
// out for long; long beside what a loopback client needs to send its line.
constexpr Milliseconds kEvictAfter{1'000};

// The deadline for the request line: kRequestDeadline, unless the test hook
// KMI_TEST_PROXY_DEADLINE_MS names a positive number of milliseconds.
Milliseconds request_deadline() {
  const char* text = std::getenv("KMI_TEST_PROXY_DEADLINE_MS");
  if (text == nullptr) return kRequestDeadline;
  const std::string_view digits(text);
  long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value <= 0) return kRequestDeadline;
  return Milliseconds(value);
}

// Reads a --header value, "NAME: VALUE". Host and the hop-by-hop fields are
// the proxy's own to set and cannot be given.
bool parse_extra_field(std::string_view text, HttpField& field, std::string& reason) {
  const size_t colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  bool token = !name.empty();
  for (char c : name)
    if (c <= ' ' || c >= 127 || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) token = false;
  if (colon == std::string_view::npos || !token) {
    reason = "invalid --header '" + std::string(text) + "': expected 'NAME: VALUE'";
    return false;
  }
  std::string_view value = text.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') {
      reason = "invalid --header '" + std::string(name) + "': the value holds a line break";
      return false;
    }
  field.name = std::string(name);
  field.value = std::string(value);
  if (equal_ignoring_case(field.name, "host") || is_hop_by_hop(field.name, HttpHead())) {
    reason = "invalid --header '" + field.name + "': the proxy sets this header itself";
    return false;
  }
  return true;
}

Status run_upstream_proxy(const ProxyOptions& command, int& exit_code) {
  ForwarderOptions options;
  options.port = command.port;
  std::string reason;
  std::optional<UpstreamUrl> url = parse_upstream_url(*command.upstream, reason);
  if (!url) return Status::invalid_input(reason);
  options.upstream = std::move(*url);
  for (const std::string& text : command.headers) {
    HttpField field;
    if (!parse_extra_field(text, field, reason)) return Status::invalid_input(reason);
    options.extra_fields.push_back(std::move(field));
  }
  if (command.upstream_ca) options.upstream_ca = *command.upstream_ca;
  options.record_path = command.record_path;
  options.redact = command.redact;
  options.pin_path = command.pin_path;
  return run_forwarder(options, exit_code);
}

}  // namespace

Status run_mitm_proxy(const ProxyOptions& command, int& exit_code) {
  if (command.upstream) return run_upstream_proxy(command, exit_code);
  const uint16_t port = command.port;
  print_banner();
  write_stdout("  [*] Starting Transparent Mitm Proxy on port " + std::to_string(port) + "...\n");

  ResponderRules rules;
  rules.request_complete = request_line_complete;
  rules.answer = interception_response;
  rules.max_request_bytes = kMaxRequestBytes;
  rules.request_deadline = request_deadline();
  rules.answer_time = kAnswerTime;
  rules.drain_time = kDrainTime;
  rules.max_drain_bytes = kMaxDrainBytes;
  rules.accept_retry_delay = kAcceptRetryDelay;
  rules.evict_after = std::min(kEvictAfter, rules.request_deadline);
  rules.backlog = kListenBacklog;

  ResponderPtr responder;
  uint16_t bound_port = 0;
  if (const Status bound = open_responder(port, rules, responder, bound_port); !bound.ok()) {
    write_stderr("[Kelmarion MCP Inspector] Mitm Proxy failed to bind on 127.0.0.1:" + std::to_string(port) +
                 ": " + bound.message() + "\n");
    exit_code = 1;
    return Status::success();
  }
  // With port 0 the system picks the port; the listening line shows that one.
  write_stdout("[Kelmarion MCP Inspector] Mitm Proxy listening on: http://127.0.0.1:" +
               std::to_string(bound_port) + "\n");
  return run_responder(*responder, usable_processors());
}

}  // namespace kmi
