#pragma once

// The upstream of the forwarding proxy as the user gives it: an http:// or
// https:// URL with an optional port and path. Pure functions, callable from
// any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kmi {

struct UpstreamUrl {
  bool tls = false;       // https://
  std::string host;       // a name or an address; IPv6 without its brackets
  uint16_t port = 0;      // the scheme's default when the URL names none
  std::string path;       // from the first '/' on, query included; empty for none
  std::string authority;  // host[:port] as sent in Host (port only when not the default)
  std::string userinfo;   // "user:password" before '@', empty for none
  std::string shown;      // the URL with any credentials replaced by "***"
};

// Parses `text`; on failure sets `reason` (for a line after "Error: ").
std::optional<UpstreamUrl> parse_upstream_url(std::string_view text, std::string& reason);

// Base64 of `bytes` (for the Basic credentials of a URL's userinfo).
std::string base64(std::string_view bytes);

}  // namespace kmi
