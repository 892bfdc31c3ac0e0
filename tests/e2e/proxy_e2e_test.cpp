// The built program's `proxy` subcommand over real loopback sockets: the
// exact bytes of each answer, its console lines, bind failures, and that it
// keeps answering under many connections and after running out of file
// descriptors.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mcp/console.hpp"
#include "platform/handle.hpp"
#include "support/program_session.hpp"
#include "support/run_program.hpp"

namespace kmi {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

constexpr int kNoLimit = 1 << 30;

const std::string kHeader =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Connection: close\r\n"
    "\r\n";

// The whole answer for a request line that escapes to `escaped_line`.
std::string response_for(const std::string& escaped_line) {
  return kHeader + R"({"status":"intercepted","proxy":"kelmarion_mitm","line":")" + escaped_line +
         R"("})";
}

std::string start_line(uint16_t port) {
  return "  [*] Starting Transparent Mitm Proxy on port " + std::to_string(port) + "...\n";
}

std::string listening_line(uint16_t port) {
  return "[Kelmarion MCP Inspector] Mitm Proxy listening on: http://127.0.0.1:" +
         std::to_string(port) + "\n";
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port that was free a moment ago: the system's pick for a throwaway socket.
uint16_t free_loopback_port() {
  UniqueHandle s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(0);
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  socklen_t length = sizeof address;
  getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Connects with a blocking socket whose reads and writes give up after a
// generous timeout, so that a silent proxy fails the test instead of hanging it.
UniqueHandle connect_to(uint16_t port) {
  UniqueHandle s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval timeout{30, 0};
  setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  const sockaddr_in address = loopback(port);
  if (connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return UniqueHandle();
  return s;
}

// Everything the peer sends until it closes. A reset after the answer is not
// counted as a failure here; the tests of the clean close look for it.
std::string read_to_end(int fd) {
  std::string received;
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      received.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0 && errno != ECONNRESET) received += "<read failed: " + std::to_string(errno) + ">";
      return received;
    }
  }
}

// What a client read before the connection ended, and whether it ended with
// a reset (ECONNRESET) rather than the peer's orderly close.
struct Ending {
  std::string received;
  bool reset = false;
};

Ending read_until_closed(int fd) {
  Ending ending;
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      ending.received.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0 && errno == ECONNRESET) ending.reset = true;
      else if (n < 0) ending.received += "<read failed: " + std::to_string(errno) + ">";
      return ending;
    }
  }
}

// Sets an environment variable for as long as it lives; the proxies started
// meanwhile inherit it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// The deadline the tests give the proxy for a request line, in place of its
// 10 s, through the proxy's test hook.
constexpr auto kTestDeadline = 1000ms;
ScopedEnv short_deadline() {
  return ScopedEnv("KMI_TEST_PROXY_DEADLINE_MS", std::to_string(kTestDeadline.count()));
}

// Sends `request` with one send() and returns the whole answer. On loopback
// one send of a few kilobytes travels as one segment, so the proxy's first
// read sees all of it, up to its 4096-byte buffer.
std::string exchange(uint16_t port, const std::string& request) {
  UniqueHandle s = connect_to(port);
  if (s.get() < 0) return "<connect failed>";
  if (send(s.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return "<send failed>";
  return read_to_end(s.get());
}

// Starts non-blocking connections that never send anything.
std::vector<UniqueHandle> open_idle_connections(uint16_t port, int count) {
  std::vector<UniqueHandle> sockets;
  const sockaddr_in address = loopback(port);
  for (int i = 0; i < count; ++i) {
    UniqueHandle s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.get() < 0) break;
    connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    sockets.push_back(std::move(s));
  }
  return sockets;
}

// How many of `sockets` have completed their handshake, waiting up to
// `limit` for at least `wanted` of them.
int count_connected(const std::vector<UniqueHandle>& sockets, int wanted, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  int connected = 0;
  for (;;) {
    std::vector<pollfd> fds;
    for (const UniqueHandle& s : sockets) fds.push_back({s.get(), POLLOUT, 0});
    poll(fds.data(), fds.size(), 0);
    connected = 0;
    for (const pollfd& p : fds) {
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if ((p.revents & POLLOUT) && error == 0) ++connected;
    }
    if (connected >= wanted || Clock::now() >= deadline) return connected;
    std::this_thread::sleep_for(50ms);
  }
}

// Raises this process's soft open-file limit (children inherit it) to at
// least `wanted`. False when the hard limit does not allow it.
bool raise_open_file_limit(rlim_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The proxy running as a child with its standard output and error on pipes.
// Killed and reaped when the object goes away, so no test leaves one behind.
class ProxyProcess {
 public:
  // Starts `proxy -p port` and waits for its listening line. Returns nothing
  // when the program ends first (say, because the port was taken meanwhile).
  static std::unique_ptr<ProxyProcess> start(uint16_t port) {
    testing::SessionOptions options;
    // Colours off, so that the banner is plain text.
    options.extra_env = {"NO_COLOR=1"};
    options.unset_env = {"CLICOLOR", "CLICOLOR_FORCE"};
    options.pipe_stderr = true;
    std::unique_ptr<ProxyProcess> proxy(new ProxyProcess(port, std::make_unique<testing::ProgramSession>(
        std::vector<std::string>{testing::program_path(), "proxy", "-p", std::to_string(port)},
        std::move(options))));
    // The proxy never reads its standard input.
    proxy->session_->close_input();
    if (port == 0) {
      // The system picks the port; the listening line names it.
      const std::string prefix = "[Kelmarion MCP Inspector] Mitm Proxy listening on: http://127.0.0.1:";
      if (!proxy->wait_for_line_starting(prefix)) return nullptr;
      const size_t at = proxy->out_text_.rfind(prefix) + prefix.size();
      proxy->port_ = static_cast<uint16_t>(std::stoi(proxy->out_text_.substr(at)));
      return proxy;
    }
    if (!proxy->wait_for_line_starting(listening_line(port))) return nullptr;
    return proxy;
  }

  // Starts a proxy on a free port, trying a few ports in case another
  // process takes one between the look-up and the bind.
  static std::unique_ptr<ProxyProcess> start_on_free_port() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const uint16_t port = free_loopback_port();
      if (port == 0) continue;
      if (auto proxy = start(port)) return proxy;
    }
    return nullptr;
  }

  ~ProxyProcess() { stop(); }

  int pid() const { return pid_; }
  uint16_t port() const { return port_; }

  // Kills the proxy and returns everything it wrote: {stdout, stderr}.
  std::pair<std::string, std::string> stop() {
    if (!stopped_) {
      stopped_ = true;
      session_->kill();
      out_text_ += session_->read_rest(10s);
      err_text_ = session_->read_error_rest(10s);
    }
    return {out_text_, err_text_};
  }

  // CPU time (user and system, all threads) used so far, in clock ticks.
  long cpu_ticks() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
  }

  // How many of the descriptor numbers below `limit` the proxy has open;
  // with `sockets_only`, only those that are sockets (a count that the
  // sanitizer runtime's short-lived pipes do not disturb).
  int open_descriptors_below(int limit, bool sockets_only = false) const {
    int count = 0;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || std::stoi(name) >= limit) continue;
      if (sockets_only) {
        std::error_code link_error;
        const auto target = std::filesystem::read_symlink(entry.path(), link_error);
        if (link_error || !target.string().starts_with("socket:")) continue;
      }
      ++count;
    }
    return count;
  }

  // Waits until the proxy holds at least `wanted` descriptors below `limit`.
  bool wait_for_descriptors(int wanted, int limit, Clock::duration timeout,
                            bool sockets_only = false) const {
    const auto deadline = Clock::now() + timeout;
    while (open_descriptors_below(limit, sockets_only) < wanted) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  ProxyProcess(uint16_t port, std::unique_ptr<testing::ProgramSession> session)
      : port_(port), pid_(session->pid()), session_(std::move(session)) {}

  // Reads lines of standard output until one starts with `text` (which may
  // end in its own line feed). False when the output ends or a minute passes.
  bool wait_for_line_starting(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      const auto line = session_->read_line(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!line) return false;
      out_text_ += *line + "\n";
      if (line->starts_with(text)) return true;
    }
    return false;
  }

  uint16_t port_;
  int pid_;  // kept after the kill, for the /proc look-ups while running
  std::unique_ptr<testing::ProgramSession> session_;
  bool stopped_ = false;
  std::string out_text_, err_text_;
};

TEST(ProxyEndToEnd, AnswersEveryConnectionWithItsFirstLineEchoed) {
  // Requests without a line feed are answered when the deadline passes.
  const ScopedEnv deadline = short_deadline();
  auto proxy = ProxyProcess::start_on_free_port();
  ASSERT_TRUE(proxy);
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string request;
    std::string escaped_line;
  };
  const Case cases[] = {
      {"POST with a JSON-RPC body",
       "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 40\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}",
       "POST / HTTP/1.1"},
      {"OPTIONS preflight",
       "OPTIONS /mcp HTTP/1.1\r\nOrigin: http://localhost:3000\r\n"
       "Access-Control-Request-Method: POST\r\n\r\n",
       "OPTIONS /mcp HTTP/1.1"},
      {"quotation mark, reverse solidus and tab", "GET /a\"b\\c\td HTTP/1.1\r\n\r\n",
       R"(GET /a\"b\\c\td HTTP/1.1)"},
      {"other control characters", "A\x01\x1f\b\f\x7f\0B\r\n"s, R"(A\u0001\u001f\b\f)" "\x7f" R"(\u0000B)"},
      {"no line feed: all of it", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       R"({\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"})"},
      {"no line feed keeps a final carriage return", "GET / HTTP/1.1\r", R"(GET / HTTP/1.1\r)"},
      {"only one carriage return is removed", "GET /\r\r\nHost: x\r\n\r\n", R"(GET /\r)"},
      {"a line feed alone ends the line", "GET / HTTP/1.0\nHost: x\n\n", "GET / HTTP/1.0"},
      {"first byte is a line feed", "\nGET / HTTP/1.1\r\n\r\n", ""},
      {"non-ASCII text is copied", "GET /caf\xC3\xA9/\xF0\x9F\x93\x8A HTTP/1.1\r\n\r\n",
       "GET /caf\xC3\xA9/\xF0\x9F\x93\x8A HTTP/1.1"},
      {"invalid UTF-8 becomes U+FFFD", "GET /\xFF\xC3( \xE2\x82 \xED\xA0\x80 HTTP/1.1\r\n\r\n",
       "GET /" + replacement + replacement + "( " + replacement + " " + replacement + replacement +
           replacement + " HTTP/1.1"},
      {"longer than one read: cut at 4096 bytes",
       "GET /" + std::string(5000, 'x') + " HTTP/1.1\r\n\r\n", "GET /" + std::string(4091, 'x')},
      {"two-byte character cut at 4096 bytes", std::string(4095, 'a') + "\xC3\xA9\r\n",
       std::string(4095, 'a') + replacement},
      {"three-byte character cut at 4096 bytes", std::string(4094, 'a') + "\xE2\x82\xAC\r\n",
       std::string(4094, 'a') + replacement},
      {"exactly 4096 bytes without a line feed", std::string(4096, 'b'), std::string(4096, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(proxy->port(), c.request), response_for(c.escaped_line));
  }
  const auto [out, err] = proxy->stop();
  EXPECT_EQ(err, "");
}

TEST(ProxyEndToEnd, SilentConnectionsGetNothingAndNothingIsPrinted) {
  auto proxy = ProxyProcess::start_on_free_port();
  ASSERT_TRUE(proxy);
  const uint16_t port = proxy->port();

  UniqueHandle half_closed = connect_to(port);
  ASSERT_GE(half_closed.get(), 0);
  shutdown(half_closed.get(), SHUT_WR);
  EXPECT_EQ(read_to_end(half_closed.get()), "");

  for (int i = 0; i < 5; ++i) EXPECT_GE(connect_to(port).get(), 0);  // closed at once
  EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\n\r\n"), response_for("GET / HTTP/1.1"));

  // Only the banner, the start line and the listening line.
  const auto [out, err] = proxy->stop();
  EXPECT_EQ(out, banner_text(false) + start_line(port) + listening_line(port));
  EXPECT_EQ(err, "");
}

TEST(ProxyEndToEnd, ReadsTheWholeRequestLineAndClosesCleanly) {
  const ScopedEnv deadline = short_deadline();
  auto proxy = ProxyProcess::start_on_free_port();
  ASSERT_TRUE(proxy);
  const std::string big_body(60000, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent 200 ms apart
    bool end_input;                   // shut down the sending side after them
    std::string answer;               // the whole answer, or nothing
  };
  const Case cases[] = {
      {"a request line in two pieces is echoed whole",
       {"GET /very/long/", "path HTTP/1.1\r\nHost: x\r\n\r\n"}, false,
       response_for("GET /very/long/path HTTP/1.1")},
      {"a line feed alone in the second piece", {"GET / HTTP/1.1\r", "\n"}, false,
       response_for("GET / HTTP/1.1")},
      {"more than 4096 bytes at once", {"POST /big HTTP/1.1\r\n\r\n" + big_body}, false,
       response_for("POST /big HTTP/1.1")},
      {"4096 bytes without a line feed, then more",
       {std::string(4096, 'a') + "\r\n", big_body}, false, response_for(std::string(4096, 'a'))},
      {"a body after the answer was sent", {"POST / HTTP/1.1\r\n\r\n", big_body}, false,
       response_for("POST / HTTP/1.1")},
      {"part of a line, then the end of input", {"GET /half"}, true, response_for("GET /half")},
      {"part of a line, then the deadline", {"GET /partial"}, false, response_for("GET /partial")},
      {"nothing before the deadline: closed without an answer", {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();  // before the proxy can have accepted
    UniqueHandle s = connect_to(proxy->port());
    ASSERT_GE(s.get(), 0);
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(200ms);
      const std::string& piece = c.pieces[i];
      EXPECT_EQ(send(s.get(), piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
    }
    if (c.end_input) shutdown(s.get(), SHUT_WR);
    const Ending ending = read_until_closed(s.get());
    EXPECT_EQ(ending.received, c.answer);
    EXPECT_FALSE(ending.reset) << "the proxy reset the connection instead of closing it";
    if (c.answer.empty()) {
      EXPECT_GE(Clock::now() - start, kTestDeadline);
    }
  }
  EXPECT_EQ(proxy->stop().second, "");
}

TEST(ProxyEndToEnd, PortZeroShowsThePortTheSystemChose) {
  auto proxy = ProxyProcess::start(0);
  ASSERT_TRUE(proxy);
  const uint16_t port = proxy->port();
  EXPECT_NE(port, 0);
  EXPECT_EQ(exchange(port, "GET /zero HTTP/1.1\r\n\r\n"), response_for("GET /zero HTTP/1.1"));
  const auto [out, err] = proxy->stop();
  EXPECT_EQ(out, banner_text(false) + start_line(0) + listening_line(port));
  EXPECT_EQ(err, "");
}

TEST(ProxyEndToEnd, SecondInstanceOnTheSamePortReportsAndFails) {
  auto proxy = ProxyProcess::start_on_free_port();
  ASSERT_TRUE(proxy);
  const uint16_t port = proxy->port();
  testing::RunOptions options;
  options.extra_env = {"NO_COLOR=1"};
  options.unset_env = {"CLICOLOR", "CLICOLOR_FORCE"};
  const auto second = testing::run_program({"proxy", "-p", std::to_string(port)}, options);
  EXPECT_FALSE(second.timed_out);
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(testing::is_os_error_line(
      second.err, "[Kelmarion MCP Inspector] Mitm Proxy failed to bind on 127.0.0.1:" +
                      std::to_string(port) + ": ",
      testing::kAddressInUse, "\n"))
      << second.err;
  EXPECT_EQ(second.out, banner_text(false) + start_line(port));
  // The first instance is undisturbed.
  EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\n\r\n"), response_for("GET / HTTP/1.1"));
}

TEST(ProxyEndToEnd, HundredConcurrentClientsAreAllAnswered) {
  auto proxy = ProxyProcess::start_on_free_port();
  ASSERT_TRUE(proxy);
  constexpr int kClients = 100;
  std::vector<std::string> answers(kClients);
  std::latch ready(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      ready.arrive_and_wait();
      answers[i] = exchange(proxy->port(), "POST /client/" + std::to_string(i) + " HTTP/1.1\r\n\r\n{}");
    });
  }
  for (std::thread& t : clients) t.join();
  for (int i = 0; i < kClients; ++i)
    EXPECT_EQ(answers[i], response_for("POST /client/" + std::to_string(i) + " HTTP/1.1")) << i;
  EXPECT_EQ(proxy->stop().second, "");
}

TEST(ProxyEndToEnd, ThousandIdleClientsDoNotHoldUpANewOne) {
  constexpr int kIdle = 1000;
  if (!raise_open_file_limit(kIdle + 1000)) GTEST_SKIP() << "the open-file limit is too low";
  // A deadline of ten minutes: on a slow build, connecting a thousand clients
  // can take longer than the 10 s one, which would close the first of them
  // before the last is counted.
  const ScopedEnv deadline("KMI_TEST_PROXY_DEADLINE_MS", "600000");
  auto proxy = ProxyProcess::start_on_free_port();
  ASSERT_TRUE(proxy);
  // Connect in batches that fit the backlog, each accepted before the next:
  // a burst that overflows it leaves clients that believe they are connected
  // but that the proxy never hears of.
  const int before = proxy->open_descriptors_below(kNoLimit, /*sockets_only=*/true);
  std::vector<UniqueHandle> idle;
  while (static_cast<int>(idle.size()) < kIdle) {
    for (UniqueHandle& s : open_idle_connections(proxy->port(), 50)) idle.push_back(std::move(s));
    // The proxy has accepted each one and waits on it for its first bytes.
    ASSERT_TRUE(proxy->wait_for_descriptors(before + static_cast<int>(idle.size()), kNoLimit, 60s,
                                            /*sockets_only=*/true))
        << "sockets held: " << proxy->open_descriptors_below(kNoLimit, true) << " of "
        << before + idle.size();
  }
  EXPECT_EQ(exchange(proxy->port(), "GET /new HTTP/1.1\r\n\r\n"), response_for("GET /new HTTP/1.1"));
  EXPECT_EQ(proxy->stop().second, "");
}

TEST(ProxyEndToEnd, RestsWhileOutOfDescriptorsAndRecovers) {
  // Idle clients: more than the proxy can hold, and more than its backlog.
  constexpr int kLimit = 64;
  constexpr int kIdle = 300;
#if defined(__SANITIZE_ADDRESS__)
  // The address-sanitizer build also carries UBSan, whose check of dynamic
  // types probes memory through a pipe: with no descriptor free the probe
  // fails, a sound std::error_category is reported as corrupt and the proxy
  // is ended. Seen now and then, so the test would only flicker there.
  GTEST_SKIP() << "the sanitizer runtime itself needs free descriptors";
#endif
  if (!raise_open_file_limit(kIdle + 1000)) GTEST_SKIP() << "the open-file limit is too low";
  auto proxy = ProxyProcess::start_on_free_port();
  ASSERT_TRUE(proxy);
  const rlimit low{kLimit, kLimit};
  ASSERT_EQ(prlimit(proxy->pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  std::vector<UniqueHandle> idle = open_idle_connections(proxy->port(), kIdle);
  // Every descriptor number the proxy may use is taken, and connections it
  // cannot accept wait in its backlog.
  ASSERT_TRUE(proxy->wait_for_descriptors(kLimit, kLimit, 60s)) << "stderr: " << proxy->stop().second;
  ASSERT_GE(count_connected(idle, 2 * kLimit, 60s), 2 * kLimit);

  // A loop that retried accept at once would use a whole core here.
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  const long before = proxy->cpu_ticks();
  std::this_thread::sleep_for(2s);
  const long used = proxy->cpu_ticks() - before;
  EXPECT_LT(used, 2 * ticks_per_second / 10) << "CPU ticks used in 2 s while unable to accept";

  idle.clear();
  EXPECT_EQ(exchange(proxy->port(), "GET /after HTTP/1.1\r\n\r\n"),
            response_for("GET /after HTTP/1.1"));
  const auto [out, err] = proxy->stop();
  EXPECT_EQ(err, "");
}

TEST(ProxyEndToEnd, IdleClientsPastTheDescriptorLimitDoNotStarveANewOne) {
  // More idle clients than the proxy has descriptors, all of them kept open,
  // and more of them waiting in the backlog ahead of the new client.
  constexpr int kLimit = 64;
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime itself needs free descriptors";
#endif
  struct Case {
    const char* name;
    int idle;
    std::string deadline_ms;
  };
  const Case cases[] = {
      // Past the backlog too, so that some handshakes are dropped and retried.
      {"the deadline frees the descriptors the idle clients hold", 300,
       std::to_string(kTestDeadline.count())},
      // A deadline of ten minutes: only closing the longest-waiting idle
      // clients early lets the new one in before the client gives up (30 s).
      {"idle clients that waited long are closed for a new one", 150, "600000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!raise_open_file_limit(c.idle + 1000)) GTEST_SKIP() << "the open-file limit is too low";
    const ScopedEnv deadline("KMI_TEST_PROXY_DEADLINE_MS", c.deadline_ms);
    auto proxy = ProxyProcess::start_on_free_port();
    ASSERT_TRUE(proxy);
    const rlimit low{kLimit, kLimit};
    ASSERT_EQ(prlimit(proxy->pid(), RLIMIT_NOFILE, &low, nullptr), 0);

    const std::vector<UniqueHandle> idle = open_idle_connections(proxy->port(), c.idle);
    ASSERT_TRUE(proxy->wait_for_descriptors(kLimit, kLimit, 60s)) << "stderr: " << proxy->stop().second;
    EXPECT_EQ(exchange(proxy->port(), "GET /new HTTP/1.1\r\n\r\n"), response_for("GET /new HTTP/1.1"));
    EXPECT_EQ(proxy->stop().second, "");
  }
}

}  // namespace
}  // namespace kmi
