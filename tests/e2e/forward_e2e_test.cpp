// The built program's `proxy --upstream` over real loopback sockets, with a
// scripted upstream in the test: what reaches the upstream and what comes
// back, event streams passed on while the upstream waits, the answers the
// proxy gives by itself, and what happens when one side closes.

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/handle.hpp"
#include "support/files.hpp"
#include "support/trace_records.hpp"
#include "support/program_session.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace kmi {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A listening socket on 127.0.0.1 with a port of the system's choice.
UniqueHandle listen_on_loopback(uint16_t& port, int backlog = 16) {
  UniqueHandle s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(0);
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return UniqueHandle();
  if (listen(s.get(), backlog) != 0) return UniqueHandle();
  socklen_t length = sizeof address;
  getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return s;
}

// Connects with a blocking socket whose reads give up after `timeout`.
UniqueHandle connect_to(uint16_t port, std::chrono::seconds timeout = 30s) {
  UniqueHandle s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval limit{static_cast<time_t>(timeout.count()), 0};
  setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const sockaddr_in address = loopback(port);
  if (connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return UniqueHandle();
  return s;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until `received` holds `wanted` or the peer closes or the socket's
// timeout passes. True when `wanted` arrived.
bool read_until(int fd, std::string& received, std::string_view wanted) {
  char buffer[16384];
  while (received.find(wanted) == std::string::npos) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    received.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

std::string read_to_end(int fd) {
  std::string received;
  char buffer[16384];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return received;
    received.append(buffer, static_cast<size_t>(n));
  }
}

// True when the peer closes `fd` within `limit` (reads and drops anything
// before the close).
bool closes_within(int fd, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  char buffer[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
  return false;
}

// Reads one HTTP request from `fd` into `request`: its head and a body framed
// by Content-Length or chunked (kept as it came). False when the peer closes.
bool read_request(int fd, std::string& pending, std::string& request) {
  char buffer[16384];
  auto fill = [&]() {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<size_t>(n));
    return true;
  };
  size_t head_end;
  while ((head_end = pending.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return false;
  head_end += 4;
  std::string lower_head = pending.substr(0, head_end);
  for (char& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t total = head_end;
  if (const size_t at = lower_head.find("\r\ncontent-length:"); at != std::string::npos) {
    total += std::stoul(lower_head.substr(at + 17));
    while (pending.size() < total)
      if (!fill()) return false;
  } else if (lower_head.find("transfer-encoding: chunked") != std::string::npos) {
    size_t end;
    while ((end = pending.find("\r\n0\r\n\r\n", head_end - 2)) == std::string::npos)
      if (!fill()) return false;
    total = end + 7;
  }
  request = pending.substr(0, total);
  pending.erase(0, total);
  return true;
}

// A scripted upstream: accepts connections on its own thread, one thread per
// connection, and lets `answer` reply to each request it reads. Keeps every
// request it received, whole.
class ScriptedUpstream {
 public:
  // Called for each request with the connection; returns false to close it.
  using Answer = std::function<bool(int fd, const std::string& request)>;

  explicit ScriptedUpstream(Answer answer) : answer_(std::move(answer)) {
    listener_ = listen_on_loopback(port_);
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptedUpstream() {
    stopping_ = true;
    accepter_.join();
    for (std::thread& t : connections_) t.join();
  }

  uint16_t port() const { return port_; }
  int connections() const { return accepted_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      connections_.emplace_back([this, fd] { serve(UniqueHandle(fd)); });
    }
  }
  void serve(UniqueHandle fd) {
    const timeval limit{30, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string pending;
    std::string request;
    while (!stopping_ && read_request(fd.get(), pending, request)) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (!answer_(fd.get(), request)) return;
    }
  }

  Answer answer_;
  UniqueHandle listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread accepter_;
  std::vector<std::thread> connections_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// A one-shot signal between the test and an upstream thread.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait(Clock::duration limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// `proxy --upstream` running as a child; killed when it goes away.
class Forwarder {
 public:
  // `launcher`: words run before the program (such as taskset and its
  // processors), which then execs it in the same process.
  explicit Forwarder(const std::string& upstream, std::vector<std::string> extra = {},
                     std::vector<std::string> env = {}, std::vector<std::string> launcher = {}) {
    testing::SessionOptions options;
    options.extra_env = {"NO_COLOR=1"};
    for (std::string& e : env) options.extra_env.push_back(std::move(e));
    options.unset_env = {"CLICOLOR", "CLICOLOR_FORCE"};
    options.pipe_stderr = true;
    std::vector<std::string> argv = std::move(launcher);
    argv.insert(argv.end(), {testing::program_path(), "proxy", "-p", "0", "--upstream", upstream});
    for (std::string& word : extra) argv.push_back(std::move(word));
    session_ = std::make_unique<testing::ProgramSession>(argv, std::move(options));
    session_->close_input();
    const std::string prefix = "[Kelmarion MCP Inspector] Mitm Proxy listening on: http://127.0.0.1:";
    while (auto line = session_->read_line(30s)) {
      if (line->starts_with(prefix)) {
        listening_line_ = *line;
        port_ = static_cast<uint16_t>(std::stoi(line->substr(prefix.size())));
        break;
      }
    }
  }
  ~Forwarder() { stop(); }

  uint16_t port() const { return port_; }
  int pid() const { return session_->pid(); }
  const std::string& listening_line() const { return listening_line_; }

  // Ends the proxy with SIGINT and waits for it (it finishes its record).
  int interrupt() {
    ::kill(session_->pid(), SIGINT);
    const int status = session_->wait(30s);
    stopped_ = true;
    err_ = session_->read_error_rest(10s);
    return status;
  }

  // Kills the proxy; returns what it wrote on standard error.
  std::string stop() {
    if (!stopped_) {
      stopped_ = true;
      session_->kill();
      session_->read_rest(10s);
      err_ = session_->read_error_rest(10s);
    }
    return err_;
  }

 private:
  std::unique_ptr<testing::ProgramSession> session_;
  uint16_t port_ = 0;
  std::string listening_line_;
  bool stopped_ = false;
  std::string err_;
};

std::string upstream_url(uint16_t port, const std::string& path = "/mcp") {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// The head of `message` (up to its blank line), and whether it has a line
// "Name: value" (name compared without case).
std::string head_of(const std::string& message) { return message.substr(0, message.find("\r\n\r\n") + 2); }
bool has_field(const std::string& message, const std::string& line) {
  const std::string head = head_of(message);
  std::string lower_head = head;
  std::string lower_line = line;
  for (char& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : lower_line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower_head.find("\r\n" + lower_line + "\r\n") != std::string::npos;
}
bool has_field_named(const std::string& message, const std::string& name) {
  std::string lower_head = head_of(message);
  std::string lower_name = name;
  for (char& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower_head.find("\r\n" + lower_name + ":") != std::string::npos;
}

const std::string kJsonAnswer = R"({"jsonrpc":"2.0","id":1,"result":{}})";

bool answer_json(int fd, const std::string&) {
  return send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nMcp-Session-Id: s-1\r\n"
                      "X-Upstream: yes\r\nKeep-Alive: timeout=5\r\nContent-Length: " +
                          std::to_string(kJsonAnswer.size()) + "\r\n\r\n" + kJsonAnswer);
}

TEST(ForwardEndToEnd, EveryMethodAndPathPassesWithItsHeadersOnOneUpstreamConnection) {
  ScriptedUpstream upstream(answer_json);
  Forwarder proxy(upstream_url(upstream.port()), {"--header", "Authorization: Bearer from-proxy", "--header",
                                                  "X-Added: 1"});
  ASSERT_NE(proxy.port(), 0);
  EXPECT_EQ(proxy.listening_line(),
            "[Kelmarion MCP Inspector] Mitm Proxy listening on: http://127.0.0.1:" + std::to_string(proxy.port()) +
                "/mcp");
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"},
      {"GET", "/mcp?after=3&x=%20y", ""},
      {"DELETE", "/mcp", ""},
      {"OPTIONS", "/mcp", ""},
      {"GET", "/.well-known/oauth-protected-resource/mcp", ""},
      {"PUT", "/other/path", "raw bytes \x01\x02"},
      {"PATCH", "/", "{}"},
  };
  UniqueHandle client = connect_to(proxy.port());
  ASSERT_GE(client.get(), 0);
  std::string received;
  for (const Case& c : cases) {
    std::string request = c.method + " " + c.target + " HTTP/1.1\r\n"
                          "Host: 127.0.0.1:" + std::to_string(proxy.port()) + "\r\n"
                          "Mcp-Session-Id: abc\r\nMCP-Protocol-Version: 2025-06-18\r\nLast-Event-ID: 7\r\n"
                          "Authorization: Bearer from-client\r\nAccept: application/json, text/event-stream\r\n"
                          "X-Unknown: kept as it is\r\nConnection: keep-alive, X-Hop\r\nX-Hop: dropped\r\n"
                          "Keep-Alive: timeout=9\r\nTE: trailers\r\nProxy-Authorization: secret\r\n"
                          "Accept-Encoding: gzip, br\r\n";
    if (!c.body.empty() || c.method == "POST") request += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    request += "\r\n" + c.body;
    ASSERT_TRUE(send_all(client.get(), request));
    received.clear();
    ASSERT_TRUE(read_until(client.get(), received, kJsonAnswer)) << c.method << " " << received;
    EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received;
    EXPECT_TRUE(has_field(received, "Mcp-Session-Id: s-1")) << received;
    EXPECT_TRUE(has_field(received, "X-Upstream: yes")) << received;
    EXPECT_FALSE(has_field_named(received, "Keep-Alive")) << received;
  }
  const std::vector<std::string> requests = upstream.requests();
  ASSERT_EQ(requests.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string& r = requests[i];
    SCOPED_TRACE(r);
    EXPECT_TRUE(r.starts_with(cases[i].method + " " + cases[i].target + " HTTP/1.1\r\n"));
    EXPECT_TRUE(r.ends_with("\r\n\r\n" + cases[i].body));
    EXPECT_TRUE(has_field(r, "Host: 127.0.0.1:" + std::to_string(upstream.port())));
    EXPECT_TRUE(has_field(r, "Accept-Encoding: identity"));
    EXPECT_TRUE(has_field(r, "Mcp-Session-Id: abc"));
    EXPECT_TRUE(has_field(r, "MCP-Protocol-Version: 2025-06-18"));
    EXPECT_TRUE(has_field(r, "Last-Event-ID: 7"));
    EXPECT_TRUE(has_field(r, "Accept: application/json, text/event-stream"));
    EXPECT_TRUE(has_field(r, "X-Unknown: kept as it is"));
    EXPECT_TRUE(has_field(r, "Authorization: Bearer from-proxy"));
    EXPECT_TRUE(has_field(r, "X-Added: 1"));
    for (const char* hop : {"Connection", "X-Hop", "Keep-Alive", "TE", "Proxy-Authorization"})
      EXPECT_FALSE(has_field_named(r, hop)) << hop;
    EXPECT_EQ(r.find("from-client"), std::string::npos);
    EXPECT_EQ(r.find("gzip"), std::string::npos);
  }
  EXPECT_EQ(upstream.connections(), 1);
}

// One POST on a new client connection, answered whole; the client then
// closes. Returns the answer.
std::string post_once(uint16_t port, const std::string& target) {
  UniqueHandle client = connect_to(port);
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  send_all(client.get(), "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string received;
  read_until(client.get(), received, kJsonAnswer);
  return received;
}

TEST(ForwardEndToEnd, AnIdleUpstreamConnectionServesALaterClientUnlessTheUpstreamClosedIt) {
  // "/then-close" is answered as if the connection stayed open; once the
  // test has seen its client leave, the upstream shuts the connection.
  Gate client_left;
  Gate upstream_shut;
  ScriptedUpstream upstream([&](int fd, const std::string& request) {
    answer_json(fd, request);
    if (!request.starts_with("POST /then-close ")) return true;
    client_left.wait(30s);
    ::shutdown(fd, SHUT_RDWR);
    upstream_shut.open();
    return false;
  });
  Forwarder proxy(upstream_url(upstream.port()));
  ASSERT_NE(proxy.port(), 0);
  // Clients one after another, each closing once answered, until one is
  // served on a connection an earlier client used (clients are spread over
  // the workers, each with its own idle connections).
  int clients = 0;
  while (clients < 50 && static_cast<int>(upstream.requests().size()) <= upstream.connections()) {
    ASSERT_TRUE(post_once(proxy.port(), "/mcp").starts_with("HTTP/1.1 200 OK\r\n"));
    ++clients;
  }
  EXPECT_GT(static_cast<int>(upstream.requests().size()), upstream.connections())
      << "no client was served on a kept connection in " << clients;

  // The connection that served this client is kept idle, then shut by the
  // upstream: it is never handed out, and every later client is answered.
  ASSERT_TRUE(post_once(proxy.port(), "/then-close").starts_with("HTTP/1.1 200 OK\r\n"));
  client_left.open();
  ASSERT_TRUE(upstream_shut.wait(30s));
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const std::string answer = post_once(proxy.port(), "/mcp");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  }
}

// The number of threads of process `pid`.
int thread_count(int pid) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST(ForwardEndToEnd, OneWorkerServesEachProcessorTheProxyMayRunOn) {
  if (::system("taskset -c 0 true >/dev/null 2>&1") != 0) GTEST_SKIP() << "taskset is missing";
  std::vector<std::string> cpu_lists = {"0"};
  if (std::thread::hardware_concurrency() >= 2) cpu_lists.push_back("0,1");
  std::vector<int> threads;
  for (const std::string& cpus : cpu_lists) {
    SCOPED_TRACE(cpus);
    ScriptedUpstream upstream(answer_json);
    Forwarder proxy(upstream_url(upstream.port()), {}, {}, {"taskset", "-c", cpus});
    ASSERT_NE(proxy.port(), 0);
    // Clients at once and one after another: each worker accepts its own.
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 8; ++i)
      clients.emplace_back([&] {
        if (post_once(proxy.port(), "/mcp").starts_with("HTTP/1.1 200 OK\r\n")) ++answered;
      });
    for (std::thread& t : clients) t.join();
    for (int i = 0; i < 8; ++i)
      if (post_once(proxy.port(), "/mcp").starts_with("HTTP/1.1 200 OK\r\n")) ++answered;
    EXPECT_EQ(answered.load(), 16);
    // Counted once clients were served: the workers start after the
    // listening line.
    threads.push_back(thread_count(proxy.pid()));
  }
  // On one processor the proxy is one thread; on two, two workers (and
  // under ThreadSanitizer its own thread, which comes with a second one).
  EXPECT_EQ(threads[0], 1);
  if (threads.size() == 2) EXPECT_GE(threads[1], 2);
}

TEST(ForwardEndToEnd, ChunkedBodiesStayChunkedBothWays) {
  ScriptedUpstream upstream([](int fd, const std::string&) {
    return send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n");
  });
  Forwarder proxy(upstream_url(upstream.port()));
  ASSERT_NE(proxy.port(), 0);
  UniqueHandle client = connect_to(proxy.port());
  ASSERT_TRUE(send_all(client.get(), "POST /mcp HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                                     "3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\n\r\n"));
  std::string received;
  ASSERT_TRUE(read_until(client.get(), received, "0\r\n\r\n")) << received;
  EXPECT_TRUE(has_field(received, "Transfer-Encoding: chunked")) << received;
  EXPECT_TRUE(received.ends_with("\r\n\r\n5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n")) << received;
  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(has_field(requests[0], "Transfer-Encoding: chunked")) << requests[0];
  EXPECT_TRUE(requests[0].ends_with("\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n")) << requests[0];
}

TEST(ForwardEndToEnd, AnEventReachesTheClientWhileTheUpstreamWaits) {
  Gate go_on;
  ScriptedUpstream upstream([&go_on](int fd, const std::string&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string progress =
        ": keep-alive comment\n\nevent: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\","
        "\"params\":{\"progress\":1}}\n\n";
    const std::string result = "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n";
    std::string chunk;
    auto chunk_of = [](const std::string& data) {
      char size[16];
      snprintf(size, sizeof size, "%zx", data.size());
      return std::string(size) + "\r\n" + data + "\r\n";
    };
    send_all(fd, chunk_of(progress));
    // The upstream holds its answer back until the test has seen the event.
    go_on.wait(60s);
    send_all(fd, chunk_of(result) + "0\r\n\r\n");
    return true;
  });
  Forwarder proxy(upstream_url(upstream.port()));
  ASSERT_NE(proxy.port(), 0);
  UniqueHandle client = connect_to(proxy.port());
  ASSERT_TRUE(send_all(client.get(), "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}"));
  std::string received;
  const bool saw_event = read_until(client.get(), received, "\"progress\":1}}\n\n");
  go_on.open();
  ASSERT_TRUE(saw_event) << received;
  EXPECT_NE(received.find(": keep-alive comment\n"), std::string::npos);
  EXPECT_EQ(received.find("\"id\":1"), std::string::npos);
  ASSERT_TRUE(read_until(client.get(), received, "0\r\n\r\n")) << received;
  EXPECT_NE(received.find("\"id\":1"), std::string::npos);
}

// Requests the proxy answers by itself: nothing reaches the upstream and the
// connection is closed after the answer.
TEST(ForwardEndToEnd, RefusedRequestsNeverReachTheUpstream) {
  ScriptedUpstream upstream(answer_json);
  Forwarder proxy(upstream_url(upstream.port()));
  ASSERT_NE(proxy.port(), 0);
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  };
  const std::string big(17 * 1024, 'a');
  const std::vector<Case> cases = {
      {"foreign Host", "GET /mcp HTTP/1.1\r\nHost: attacker.example\r\n\r\n", "421"},
      {"foreign Host with loopback port", "GET /mcp HTTP/1.1\r\nHost: evil.test:8089\r\n\r\n", "421"},
      {"address that only starts like loopback", "GET / HTTP/1.1\r\nHost: 127.0.0.1.evil.test\r\n\r\n", "421"},
      {"foreign Origin", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\nContent-Length: 2\r\n\r\n{}",
       "403"},
      {"null Origin", "GET /mcp HTTP/1.1\r\nHost: localhost\r\nOrigin: null\r\n\r\n", "403"},
      {"Content-Length and Transfer-Encoding",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "400"},
      {"Transfer-Encoding and Content-Length",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n",
       "400"},
      {"two different Content-Lengths",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\n{}", "400"},
      {"Transfer-Encoding not ending in chunked",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", "400"},
      {"Transfer-Encoding without chunked",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chu#ked\r\n\r\n6\r\nabcdef\r\n0\r\n\r\n", "400"},
      {"space before the colon", "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length : 0\r\n\r\n", "400"},
      {"malformed request line", "GET\r\n\r\n", "400"},
      {"bare line feeds in a header", "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX: a\rb\r\n\r\n", "400"},
      {"headers over 16 KiB", "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + big + "\r\n\r\n", "431"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueHandle client = connect_to(proxy.port());
    ASSERT_GE(client.get(), 0);
    send_all(client.get(), c.request);
    const std::string answer = read_to_end(client.get());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + " ")) << answer;
    EXPECT_TRUE(has_field(answer, "Connection: close")) << answer;
    EXPECT_TRUE(answer.ends_with("}")) << answer;
  }
  EXPECT_EQ(upstream.connections(), 0);
  EXPECT_TRUE(upstream.requests().empty());
}

TEST(ForwardEndToEnd, UpstreamFailuresAreAnswered) {
  // A port with nothing listening: refused at once.
  uint16_t closed_port = 0;
  { listen_on_loopback(closed_port); }
  {
    Forwarder proxy(upstream_url(closed_port));
    ASSERT_NE(proxy.port(), 0);
    UniqueHandle client = connect_to(proxy.port());
    send_all(client.get(), "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}");
    const std::string answer = read_to_end(client.get());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer;
    EXPECT_TRUE(has_field(answer, "Content-Type: application/json")) << answer;
    EXPECT_NE(answer.find("\"cause\":\"connection to 127.0.0.1:" + std::to_string(closed_port) +
                          " failed: Connection refused"),
              std::string::npos)
        << answer;
    EXPECT_NE(proxy.stop().find("Connection refused"), std::string::npos);
  }
  // A listener whose queue is full: the connection is never made.
  uint16_t full_port = 0;
  UniqueHandle full = listen_on_loopback(full_port, 0);
  std::vector<UniqueHandle> fillers;
  for (int i = 0; i < 4; ++i) {
    UniqueHandle s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const sockaddr_in address = loopback(full_port);
    connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    fillers.push_back(std::move(s));
  }
  std::this_thread::sleep_for(200ms);
  {
    Forwarder proxy(upstream_url(full_port), {}, {"KMI_TEST_PROXY_CONNECT_MS=500"});
    ASSERT_NE(proxy.port(), 0);
    UniqueHandle client = connect_to(proxy.port());
    send_all(client.get(), "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string answer = read_to_end(client.get());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 504 Gateway Timeout\r\n")) << answer;
  }
  // An upstream that closes without answering.
  ScriptedUpstream silent([](int, const std::string&) { return false; });
  Forwarder proxy(upstream_url(silent.port()));
  UniqueHandle client = connect_to(proxy.port());
  send_all(client.get(), "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string answer = read_to_end(client.get());
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer;
  EXPECT_NE(answer.find("without an answer"), std::string::npos) << answer;
}

// Closing a stream cancels its request: the proxy closes the other side.
TEST(ForwardEndToEnd, ClientClosingMidStreamClosesTheUpstreamConnection) {
  Gate upstream_saw_close;
  ScriptedUpstream upstream([&upstream_saw_close](int fd, const std::string&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "7\r\ndata: 1\r\n");
    if (closes_within(fd, 30s)) upstream_saw_close.open();
    return false;
  });
  Forwarder proxy(upstream_url(upstream.port()));
  ASSERT_NE(proxy.port(), 0);
  UniqueHandle client = connect_to(proxy.port());
  ASSERT_TRUE(send_all(client.get(), "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n"));
  std::string received;
  ASSERT_TRUE(read_until(client.get(), received, "data: 1"));
  client.reset();
  EXPECT_TRUE(upstream_saw_close.wait(30s));
}

TEST(ForwardEndToEnd, UpstreamClosingClosesTheClientConnection) {
  ScriptedUpstream upstream([](int fd, const std::string&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: until close\n\n");
    return false;
  });
  Forwarder proxy(upstream_url(upstream.port()));
  UniqueHandle client = connect_to(proxy.port());
  send_all(client.get(), "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string answer = read_to_end(client.get());
  EXPECT_TRUE(has_field(answer, "Connection: close")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\ndata: until close\n\n")) << answer;
}

TEST(ForwardEndToEnd, AnIdleClientIsClosedAtTheRequestDeadline) {
  ScriptedUpstream upstream(answer_json);
  Forwarder proxy(upstream_url(upstream.port()), {}, {"KMI_TEST_PROXY_DEADLINE_MS=300"});
  UniqueHandle idle = connect_to(proxy.port());
  EXPECT_TRUE(closes_within(idle.get(), 30s));
  // A kept-alive connection goes idle after its answer and meets the same end.
  UniqueHandle client = connect_to(proxy.port());
  send_all(client.get(), "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string received;
  ASSERT_TRUE(read_until(client.get(), received, kJsonAnswer));
  EXPECT_TRUE(closes_within(client.get(), 30s));
}

// The deadline counts from the end of the last answer: one that took
// longer than the deadline leaves the client a whole deadline for its next
// request, and the deadline still ends the connection after that.
TEST(ForwardEndToEnd, TheRequestDeadlineStartsAgainAfterASlowAnswer) {
  ScriptedUpstream upstream([](int fd, const std::string& request) {
    if (request.starts_with("GET /slow ")) std::this_thread::sleep_for(3s);
    return answer_json(fd, request);
  });
  Forwarder proxy(upstream_url(upstream.port()), {}, {"KMI_TEST_PROXY_DEADLINE_MS=1500"});
  UniqueHandle client = connect_to(proxy.port());
  send_all(client.get(), "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string first;
  ASSERT_TRUE(read_until(client.get(), first, kJsonAnswer));
  send_all(client.get(), "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string second;
  EXPECT_TRUE(read_until(client.get(), second, kJsonAnswer)) << "closed after the slow answer";
  EXPECT_TRUE(closes_within(client.get(), 30s));
}

// A stream that is open and silent is never cut, however long it stays
// silent: here longer than every deadline the proxy has (10 s each).
TEST(ForwardEndToEnd, ASilentStreamOutlivesEveryDeadline) {
  Gate go_on;
  ScriptedUpstream upstream([&go_on](int fd, const std::string&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    go_on.wait(60s);
    send_all(fd, "e\r\ndata: at last\n\r\n0\r\n\r\n");
    return true;
  });
  Forwarder proxy(upstream_url(upstream.port()));
  UniqueHandle client = connect_to(proxy.port(), 60s);
  send_all(client.get(), "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
  std::string received;
  ASSERT_TRUE(read_until(client.get(), received, "\r\n\r\n"));
  std::this_thread::sleep_for(12s);
  go_on.open();
  ASSERT_TRUE(read_until(client.get(), received, "data: at last\n")) << received;
}

TEST(ForwardEndToEnd, PortInUseEndsWithStatusOne) {
  uint16_t port = 0;
  UniqueHandle taken = listen_on_loopback(port);
  testing::RunOptions options;
  options.extra_env = {"NO_COLOR=1"};
  const auto run = testing::run_program(
      {"proxy", "-p", std::to_string(port), "--upstream", "http://127.0.0.1:9/mcp"}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("[Kelmarion MCP Inspector] Mitm Proxy failed to bind on 127.0.0.1:" +
                                  std::to_string(port) + ": "))
      << run.err;
}

TEST(ForwardEndToEnd, BadSettingsAreErrors) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // The Windows build forwards http:// only: an https:// upstream is refused
  // before anything starts, with or without a CA file.
  const bool windows = testing::program_is_windows_build();
  const std::string no_tls_here = "Error: https:// upstreams are not supported on Windows; use an http:// upstream\n";
  std::vector<Case> cases = {
      {{"--upstream", "ftp://x/"}, "Error: the upstream URL must start with http:// or https://\n"},
      {{"--upstream", "http://:80/"}, "Error: the upstream URL has no host\n"},
      {{"--upstream", "http://h:99999/"}, "Error: the upstream URL has an invalid port '99999'\n"},
      {{"--upstream", "http://h/", "--header", "no colon"}, "Error: invalid --header 'no colon': expected 'NAME: VALUE'\n"},
      {{"--upstream", "http://h/", "--header", "Host: x"},
       "Error: invalid --header 'Host': the proxy sets this header itself\n"},
      {{"--upstream", "https://h/", "--upstream-ca", "/nonexistent/ca.pem"},
       windows ? no_tls_here : "Error: cannot load the CA file"},
  };
  if (windows) cases.push_back({{"--upstream", "https://localhost:8443/mcp"}, no_tls_here});
  for (const Case& c : cases) {
    std::vector<std::string> words = {"proxy", "-p", "0"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const auto run = testing::run_program(words, {});
    EXPECT_EQ(run.status, 1) << c.err;
    EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
  }
}

}  // namespace
}  // namespace kmi

namespace kmi {
namespace {

// Runs a command to its end; true when it exits with 0.
bool run_quietly(const std::vector<std::string>& argv) {
  testing::RunOptions options;
  const auto run = testing::run(argv, options);
  return run.status == 0;
}

// An HTTPS upstream: `openssl s_server` with a self-signed certificate for
// DNS:localhost, made for the test. It answers each connection with a page
// and closes.
class TlsUpstream {
 public:
  explicit TlsUpstream(const testing::TempDir& dir) : cert_(dir.file("cert.pem")) {
    const std::string key = dir.file("key.pem");
    made_ = run_quietly({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert_,
                         "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"});
    if (!made_) return;
    { listen_on_loopback(port_); }
    testing::SessionOptions options;
    options.pipe_stderr = true;
    server_ = std::make_unique<testing::ProgramSession>(
        std::vector<std::string>{"openssl", "s_server", "-quiet", "-key", key, "-cert", cert_, "-accept",
                                 "127.0.0.1:" + std::to_string(port_), "-www"},
        std::move(options));
    // Ready once it accepts a connection.
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      if (connect_to(port_).get() >= 0) return;
      std::this_thread::sleep_for(100ms);
    }
    made_ = false;
  }
  ~TlsUpstream() {
    if (server_) server_->kill();
  }
  bool ready() const { return made_; }
  uint16_t port() const { return port_; }
  const std::string& ca() const { return cert_; }

 private:
  std::string cert_;
  uint16_t port_ = 0;
  bool made_ = false;
  std::unique_ptr<testing::ProgramSession> server_;
};

TEST(ForwardEndToEnd, TlsUpstreamIsVerifiedAgainstTheSystemStoreAndTheGivenCa) {
  testing::TempDir dir;
  TlsUpstream upstream(dir);
  ASSERT_TRUE(upstream.ready());
  const std::string port = std::to_string(upstream.port());
  struct Case {
    std::string name;
    std::string url;
    bool with_ca;
    std::string answer_start;
    std::string stderr_part;
  };
  const std::vector<Case> cases = {
      {"trusted CA and matching name", "https://localhost:" + port + "/mcp", true, "HTTP/1.1 200 ", ""},
      {"self-signed without the CA", "https://localhost:" + port + "/mcp", false, "HTTP/1.1 502 ",
       "certificate verify failed"},
      {"trusted CA, address not in the certificate", "https://127.0.0.1:" + port + "/mcp", true, "HTTP/1.1 502 ",
       "certificate verify failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra;
    if (c.with_ca) extra = {"--upstream-ca", upstream.ca()};
    Forwarder proxy(c.url, extra);
    ASSERT_NE(proxy.port(), 0);
    UniqueHandle client = connect_to(proxy.port());
    send_all(client.get(), "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string answer = read_to_end(client.get());
    EXPECT_TRUE(answer.starts_with(c.answer_start)) << answer;
    const std::string err = proxy.stop();
    if (c.stderr_part.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(answer.find("TLS handshake with"), std::string::npos) << answer;
      EXPECT_NE(err.find("TLS handshake with"), std::string::npos) << err;
      EXPECT_NE(err.find(c.stderr_part), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace kmi

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace kmi {
namespace {

using testing::read_trace_records;
using testing::read_file;

// The upstream of the record's test: answers by path.
bool answer_by_path(int fd, const std::string& request) {
  auto send_json = [fd](const std::string& status, const std::string& extra, const std::string& body) {
    return send_all(fd, "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\n" + extra +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  if (request.starts_with("POST /batch ")) {
    return send_json("200 OK", "Mcp-Session-Id: secret-session-1\r\nSet-Cookie: sid=cookie-secret\r\n",
                     R"([{"jsonrpc":"2.0","id":1,"result":{"tools":[]}},)"
                     R"({"jsonrpc":"2.0","id":"two","error":{"code":-32601,"message":"nope"}}])");
  }
  if (request.starts_with("POST /sse ")) {
    const std::string events =
        "event: message\r\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\r\n"
        "data: \"params\":{\"progress\":1}}\r\n\r\n"
        ": comment\n\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[]}}\n\n";
    return send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                            std::to_string(events.size()) + "\r\n\r\n" + events);
  }
  return send_all(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
}

TEST(ForwardEndToEnd, TheRecordHoldsEachMessageWithItsHttpSideAndNoHeaderSecret) {
  ScriptedUpstream upstream(answer_by_path);
  testing::TempDir dir;
  const std::string trace = dir.file("trace.jsonl");
  Forwarder proxy("http://user:url-password@127.0.0.1:" + std::to_string(upstream.port()) + "/mcp",
                  {"--header", "X-Api-Key: header-secret", "--record", trace});
  ASSERT_NE(proxy.port(), 0);
  {
    UniqueHandle client = connect_to(proxy.port());
    const std::string batch =
        R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"},{"jsonrpc":"2.0","id":"two","method":"nope"}])";
    send_all(client.get(), "POST /batch HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer auth-secret\r\n"
                           "Cookie: sid=cookie-secret\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(batch.size()) + "\r\n\r\n" + batch);
    std::string received;
    ASSERT_TRUE(read_until(client.get(), received, "nope\"}}]"));
    // The same id in a session of its own pairs there.
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t"}})";
    send_all(client.get(), "POST /sse HTTP/1.1\r\nHost: 127.0.0.1\r\nMcp-Session-Id: secret-session-2\r\n"
                           "Content-Length: " + std::to_string(call.size()) + "\r\n\r\n" + call);
    received.clear();
    ASSERT_TRUE(read_until(client.get(), received, "\"content\":[]}}\n\n"));
    send_all(client.get(), "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    received.clear();
    ASSERT_TRUE(read_until(client.get(), received, "Content-Length: 0\r\n\r\n"));
  }
  {
    UniqueHandle foreign = connect_to(proxy.port());
    send_all(foreign.get(), "GET /mcp HTTP/1.1\r\nHost: evil.example\r\n\r\n");
    read_to_end(foreign.get());
  }
  // SIGINT ends the run in order: the record is whole.
  std::this_thread::sleep_for(200ms);
  proxy.interrupt();
  const std::string text = read_file(trace);
  for (const char* secret : {"url-password", "header-secret", "auth-secret", "cookie-secret", "secret-session"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;

  const std::vector<nlohmann::json> records = read_trace_records(trace);
  ASSERT_EQ(records.size(), 10u) << text;
  EXPECT_EQ(records[0]["kind"], "start");
  EXPECT_EQ(records[0]["transport"], "http");
  EXPECT_EQ(records[0]["upstream"], "http://***@127.0.0.1:" + std::to_string(upstream.port()) + "/mcp");
  struct Expected {
    std::string dir, kind;
    nlohmann::json id;
    std::string method, via;
    int status;
    bool session;
  };
  const std::vector<Expected> expected = {
      {"to_server", "request", 1, "tools/list", "json", 0, false},
      {"to_server", "request", "two", "nope", "json", 0, false},
      {"to_agent", "response", 1, "tools/list", "json", 200, true},
      {"to_agent", "response", "two", "nope", "json", 200, true},
      {"to_server", "request", 1, "tools/call", "json", 0, true},
      {"to_agent", "notification", nullptr, "notifications/progress", "sse", 200, true},
      {"to_agent", "response", 1, "tools/call", "sse", 200, true},
      {"to_agent", "exchange", nullptr, "", "", 405, false},
      {"to_agent", "exchange", nullptr, "", "", 421, false},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    const nlohmann::json& r = records[i + 1];
    const Expected& e = expected[i];
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["dir"], e.dir);
    EXPECT_EQ(r["kind"], e.kind);
    if (!e.id.is_null()) EXPECT_EQ(r["id"], e.id);
    if (!e.method.empty()) EXPECT_EQ(r["method"], e.method);
    ASSERT_TRUE(r.contains("http"));
    const nlohmann::json& http = r["http"];
    EXPECT_GT(http["exchange"].get<int>(), 0);
    if (!e.via.empty()) EXPECT_EQ(http["via"], e.via);
    if (e.status != 0) {
      EXPECT_EQ(http["status"], e.status);
    } else {
      EXPECT_FALSE(http.contains("status"));
    }
    if (e.session) {
      EXPECT_EQ(http["session"].get<std::string>().size(), 8u);
    } else {
      EXPECT_FALSE(http.contains("session"));
    }
    if (e.kind == "response") {
      EXPECT_TRUE(r.contains("req_seq"));
      EXPECT_TRUE(r.contains("latency_us"));
      EXPECT_FALSE(r.contains("unmatched"));
    }
    if (e.kind == "exchange") {
      EXPECT_TRUE(r.contains("latency_us"));
      EXPECT_FALSE(r.contains("message"));
    }
  }
  // Both messages of the batch and both answers share their exchange; the
  // answers of two sessions carry different hashes.
  EXPECT_EQ(records[1]["http"]["exchange"], records[2]["http"]["exchange"]);
  EXPECT_EQ(records[3]["http"]["exchange"], records[1]["http"]["exchange"]);
  EXPECT_NE(records[3]["http"]["session"], records[5]["http"]["session"]);
  EXPECT_EQ(records[7]["req_seq"], records[5]["seq"]);
  EXPECT_EQ(records[8]["http"]["method"], "GET");
  EXPECT_EQ(records[8]["http"]["path"], "/mcp");
  EXPECT_EQ(records[9]["http"]["cause"], "misdirected request: the Host is not loopback");

  // The report groups the trace by session.
  const auto view = testing::run_program({"view", trace}, {});
  EXPECT_EQ(view.status, 0);
  EXPECT_NE(view.out.find("HTTP SESSIONS"), std::string::npos) << view.out;
  EXPECT_NE(view.out.find("(no session): 2 messages, 0 tool calls"), std::string::npos) << view.out;
}

}  // namespace
}  // namespace kmi
