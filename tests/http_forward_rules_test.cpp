// The forwarding proxy's pure rules: which Host and Origin values are
// loopback, how an upstream URL reads, and the heads passed on.

#include <gtest/gtest.h>

#include "http/http_forward_rules.hpp"
#include "http/upstream_url.hpp"

namespace kmi {
namespace {

TEST(HttpForwardRulesTest, LoopbackHostsAndOrigins) {
  struct Case {
    const char* value;
    bool host;
    bool origin;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false},
      {"127.0.0.1:8089", true, false},
      {"localhost", true, false},
      {"LocalHost:1", true, false},
      {"[::1]", true, false},
      {"[::1]:8089", true, false},
      {"http://127.0.0.1:8089", false, true},
      {"https://localhost", false, true},
      {"http://[::1]:3000", false, true},
      {"127.0.0.1.evil.test", false, false},
      {"localhost.evil.test:80", false, false},
      {"evil.test", false, false},
      {"127.0.0.2", false, false},
      {"127.0.0.1:", false, false},
      {"127.0.0.1:80x", false, false},
      {"[::1]x", false, false},
      {"", false, false},
      {"null", false, false},
      {"http://evil.test", false, false},
      {"http://127.0.0.1.evil.test", false, false},
      {"http://127.0.0.1/path", false, false},
      {"file://127.0.0.1", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_loopback_host(c.value), c.host) << c.value;
    EXPECT_EQ(is_loopback_origin(c.value), c.origin) << c.value;
  }
}

TEST(HttpForwardRulesTest, UpstreamUrls) {
  struct Case {
    const char* text;
    bool ok;
    bool tls;
    const char* host;
    uint16_t port;
    const char* path;
    const char* authority;
    const char* shown;
  };
  // The authority drops a port that is the scheme's default, even one written out: ":80" is gone
  // from it but stays in the shown form. An IPv6 host loses its brackets while the authority keeps
  // them. User info is left out of the authority and masked as "***" in the shown form. An absent
  // path stays empty, unless a query follows: "?q" becomes "/?q". Ports 0 and 65536 lie just
  // outside the accepted range.
  const Case cases[] = {
      {"http://127.0.0.1:3001/mcp", true, false, "127.0.0.1", 3001, "/mcp", "127.0.0.1:3001", "http://127.0.0.1:3001/mcp"},
      {"https://example.com/mcp?x=1", true, true, "example.com", 443, "/mcp?x=1", "example.com",
       "https://example.com/mcp?x=1"},
      {"http://example.com", true, false, "example.com", 80, "", "example.com", "http://example.com"},
      {"http://example.com:80/", true, false, "example.com", 80, "/", "example.com", "http://example.com:80/"},
      {"https://[::1]:8443/a", true, true, "::1", 8443, "/a", "[::1]:8443", "https://[::1]:8443/a"},
      {"https://user:pw@host.test/mcp", true, true, "host.test", 443, "/mcp", "host.test", "https://***@host.test/mcp"},
      {"http://host?q", true, false, "host", 80, "/?q", "host", "http://host/?q"},
      {"ftp://host/", false},
      {"http://", false},
      {"http://host:0/", false},
      {"http://host:65536/", false},
      {"http://[::1/", false},
  };
  for (const Case& c : cases) {
    std::string reason;
    const auto url = parse_upstream_url(c.text, reason);
    ASSERT_EQ(url.has_value(), c.ok) << c.text << ": " << reason;
    // Refused rows give only the first two members, so their remaining pointers are null and must
    // not be compared.
    if (!url) continue;
    EXPECT_EQ(url->tls, c.tls) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->authority, c.authority) << c.text;
    EXPECT_EQ(url->shown, c.shown) << c.text;
  }
  // The three lengths cover each padding case: 7 bytes leave one over and take "==", 2 bytes take
  // "=", and 3 bytes take none.
  EXPECT_EQ(base64("user:pw"), "dXNlcjpwdw==");
  EXPECT_EQ(base64("ab"), "YWI=");
  EXPECT_EQ(base64("abc"), "YWJj");
}

TEST(HttpForwardRulesTest, HeadsLoseHopByHopFieldsAndGainTheirOwn) {
  HttpHead client;
  client.method = "POST";
  client.target = "/mcp";
  client.chunked = true;
  client.keep_alive = false;
  // X-Private is an ordinary field, dropped only because Connection names it. Mcp-Session-Id is
  // the one field here that passes through as the client sent it.
  client.fields = {{"Host", "127.0.0.1:8089"}, {"Connection", "close, X-Private"}, {"X-Private", "1"},
                   {"Accept-Encoding", "gzip"},  {"Authorization", "Bearer a"},     {"Proxy-Connection", "x"},
                   {"Transfer-Encoding", "chunked"}, {"Mcp-Session-Id", "s"}};
  ForwardSettings settings;
  settings.authority = "up.test:3001";
  // Takes the place of the client's own Authorization: "Bearer a" must not appear beside it.
  settings.extra_fields = {{"Authorization", "Bearer b"}};
  const std::string text = request_head_text(upstream_request_head(client, settings));
  // The whole text is compared, so field order counts too: the surviving client field, the extra
  // field, then those the proxy writes itself. Transfer-Encoding appears once, although the client
  // head has both the field and the chunked flag.
  EXPECT_EQ(text,
            "POST /mcp HTTP/1.1\r\nMcp-Session-Id: s\r\nAuthorization: Bearer b\r\nHost: up.test:3001\r\n"
            "Accept-Encoding: identity\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");

  HttpHead upstream;
  upstream.status = 200;
  upstream.reason = "OK";
  upstream.chunked = true;
  upstream.fields = {{"Content-Type", "text/event-stream"}, {"Keep-Alive", "timeout=5"},
                     {"Transfer-Encoding", "chunked"}, {"Set-Cookie", "a=b"}};
  // Keep-Alive concerns one connection and is dropped, while Set-Cookie reaches the client.
  // Transfer-Encoding again appears once, now after the upstream's fields, and no Connection line
  // is written.
  EXPECT_EQ(response_head_text(client_response_head(upstream, false)),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nSet-Cookie: a=b\r\nTransfer-Encoding: chunked\r\n\r\n");
}

}  // namespace
}  // namespace kmi
