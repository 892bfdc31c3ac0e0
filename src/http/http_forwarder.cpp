#include "http/http_forwarder.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <asio/signal_set.hpp>

#include "mcp/console.hpp"
#include "http/http_record.hpp"
#include "trace/record.hpp"
#include "trace/record_scanner.hpp"
#include "base/version.hpp"
#include "http/http_forward_rules.hpp"
#include "http/idle_deadline.hpp"
#include "http/own_answer.hpp"
#include "http/upstream_pool.hpp"
#include "platform/loopback_acceptor.hpp"
#include "platform/os.hpp"
#include "platform/tls_client.hpp"

namespace kmi {
namespace {

using asio::ip::tcp;
using Milliseconds = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr int kListenBacklog = 511;
constexpr size_t kMaxHeadBytes = 16 * 1024;
// Each direction reads into a buffer of this size; a piece of body is passed
// on as soon as it is read, whatever its size.
constexpr size_t kReadBufferBytes = 16 * 1024;
constexpr Milliseconds kRequestDeadline{10'000};
constexpr Milliseconds kConnectDeadline{10'000};
// After an answer of its own, the proxy reads and drops what the client
// still sends for this long, so that the client sees the answer, not a reset.
constexpr Milliseconds kDrainTime{1'000};
constexpr size_t kMaxDrainBytes = 64 * 1024;

Milliseconds deadline_from_env(const char* name, Milliseconds fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const std::string_view digits(text);
  long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value <= 0) return fallback;
  return Milliseconds(value);
}

std::string error_text(const std::error_code& error) {
  if (error.category() == std::system_category()) return os_error_text(error.value());
  return error.message();
}

// What every connection shares, read-only once serving starts.
struct ForwarderShared {
  ForwarderOptions options;
  ForwardSettings settings;
  std::shared_ptr<TlsClientContext> tls;
  Milliseconds request_deadline{kRequestDeadline};
  Milliseconds connect_deadline{kConnectDeadline};
  Recorder* recorder = nullptr;  // with --record
};

std::atomic<uint64_t> next_connection{1};

MonotonicClock::time_point now() { return MonotonicClock::now(); }

// Writes `data` to `socket` (non-blocking): what the system takes at once
// is written without a round through the event loop, which a write that
// completes at once would still cost; only the rest is waited for.
asio::awaitable<void> write_now(tcp::socket& socket, std::string_view data, std::error_code& error) {
  size_t written = socket.write_some(asio::buffer(data), error);
  if (error == asio::error::would_block) {
    error.clear();
    written = 0;
  }
  if (error || written == data.size()) co_return;
  co_await asio::async_write(socket, asio::buffer(data.substr(written)), asio::redirect_error(asio::use_awaitable, error));
}

// A request forwarded whose final answer has not ended yet.
struct PendingRequest {
  bool head_method = false;  // a HEAD request: its answer has no body
  bool keep_alive = true;    // false when the client asked to close after it
};

// What one worker's connections share: its idle upstream connections and
// its request deadline. Used only on the worker's thread.
struct WorkerState {
  WorkerState(asio::io_context& context, Milliseconds request_deadline, void (*deadline_passed)(IdleEntry&))
      : request_deadline(context, request_deadline, deadline_passed) {}
  UpstreamPool pool;
  IdleDeadline request_deadline;
};

class Connection : public std::enable_shared_from_this<Connection>, private IdleEntry {
 public:
  Connection(tcp::socket client, const ForwarderShared& shared, WorkerState& worker)
      : shared_(shared),
        pool_(worker.pool),
        request_deadline_(worker.request_deadline),
        client_(std::move(client)),
        upstream_tcp_(client_.get_executor()),
        resolver_(client_.get_executor()),
        connect_timer_(client_.get_executor()),
        requests_(HttpReader::Kind::kRequest, kMaxHeadBytes),
        responses_(HttpReader::Kind::kResponse, kMaxHeadBytes) {
    if (shared_.recorder != nullptr)
      record_ = std::make_unique<HttpTrafficRecorder>(*shared_.recorder, next_connection.fetch_add(1));
    responses_.body_is_absent = [this](int status) {
      return status >= 200 && !pending_.empty() && pending_.front().head_method;
    };
  }

  // Once the worker has ended, its deadline has unlinked every connection.
  ~Connection() {
    if (listed) request_deadline_.stop(*this);
  }

  // Called on the thread of the connection's worker.
  void start() {
    auto self = shared_from_this();
    request_deadline_.start(*this, SteadyClock::now());
    // Non-blocking for the reads and writes tried at once (read_client,
    // write_now); Asio would set the mode at the first wait anyway.
    std::error_code ignored;
    client_.non_blocking(true, ignored);
    asio::co_spawn(client_.get_executor(), [self] { return self->read_client(); }, asio::detached);
  }

  // The worker's request deadline has passed for `entry`, a connection.
  static void request_deadline_passed(IdleEntry& entry) {
    Connection& c = static_cast<Connection&>(entry);
    // Closed when it still waits for a request head with nothing in flight;
    // a connection that stopped waiting starts again when it next waits.
    if (!c.closed_ && c.head_pending_ && c.pending_.empty()) c.close_all();
  }

 private:
  // Reads the client's requests and passes them upstream.
  asio::awaitable<void> read_client() {
    std::array<char, kReadBufferBytes> buffer;
    std::vector<HttpEvent> events;
    std::string out;
    bool chunked = false;
    // The listener hands a connection over once its request has arrived
    // (loopback_acceptor.hpp), so the first read is tried at once, without
    // a round through the event loop.
    bool first_read = true;
    while (!closed_) {
      std::error_code error = asio::error::would_block;
      size_t n = 0;
      if (first_read) {
        first_read = false;
        n = client_.read_some(asio::buffer(buffer), error);
      }
      if (error == asio::error::would_block) {
        error.clear();
        n = co_await client_.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
      }
      if (error || closed_) {
        // The client has gone: whatever it asked for is cancelled. An
        // upstream connection with nothing in flight is kept for the next
        // client instead.
        if (!closed_ && can_keep_upstream()) {
          keep_upstream();
        } else {
          close_all();
        }
        co_return;
      }
      events.clear();
      out.clear();
      const HttpReadError read_error = requests_.feed(std::string_view(buffer.data(), n), events);
      for (HttpEvent& event : events) {
        if (event.kind == HttpEventKind::kHead) {
          head_pending_ = false;
          const HttpHead& head = event.head;
          if (record_) record_->request_head(head, now());
          if (const std::string* host = find_field(head, "host"); host != nullptr && !is_loopback_host(*host)) {
            co_await refuse(out, 421, R"({"error":"misdirected request: the Host is not loopback"})");
            co_return;
          }
          if (const std::string* origin = find_field(head, "origin");
              origin != nullptr && !is_loopback_origin(*origin)) {
            co_await refuse(out, 403, R"({"error":"forbidden: the Origin is not loopback"})");
            co_return;
          }
          if (!upstream_open_) {
            // What was forwarded before this head goes first.
            if (!co_await send_upstream(out)) co_return;
            if (!co_await connect_upstream()) co_return;
          }
          out += request_head_text(upstream_request_head(head, shared_.settings));
          pending_.push_back({head.method == "HEAD", head.keep_alive});
          chunked = head.chunked;
        } else if (event.kind == HttpEventKind::kBody) {
          if (record_) record_->request_body(event.body);
          if (chunked) {
            append_chunk(out, event.body);
          } else {
            out += event.body;
          }
        } else {
          if (record_) record_->request_end(now());
          if (chunked) out += kLastChunk;
          chunked = false;
          head_pending_ = true;
          request_deadline_.start(*this, SteadyClock::now());
        }
      }
      if (!co_await send_upstream(out)) co_return;
      if (read_error != HttpReadError::kNone) {
        const bool too_large = read_error == HttpReadError::kHeadTooLarge;
        const std::string body = own_answer_body(too_large ? "request header fields too large"
                                                           : "bad request: " + requests_.error_reason());
        co_await refuse(out, too_large ? 431 : 400, body);
        co_return;
      }
    }
  }

  // Reads the upstream's answers and passes them to the client.
  asio::awaitable<void> read_upstream() {
    std::array<char, kReadBufferBytes> buffer;
    std::vector<HttpEvent> events;
    std::string out;
    bool chunked = false;
    bool final_answer = false;
    bool close_after = false;
    while (!closed_) {
      bool finished = false;
      std::error_code error;
      const size_t n = co_await read_upstream_some(asio::buffer(buffer), error);
      if (keeping_upstream_) {
        // The read was cancelled to hand the connection to the pool; had
        // it read anything, the connection is mid-message and is closed.
        if (error == asio::error::operation_aborted) {
          pool_.put(std::move(upstream_tcp_));
        } else {
          close_upstream();
        }
        co_return;
      }
      if (closed_) co_return;
      events.clear();
      out.clear();
      const HttpReadError read_error = error ? responses_.finish(events)
                                             : responses_.feed(std::string_view(buffer.data(), n), events);
      for (HttpEvent& event : events) {
        if (event.kind == HttpEventKind::kHead) {
          const HttpHead& head = event.head;
          final_answer = head.status >= 200;
          if (final_answer && pending_.empty()) {
            close_all();  // an answer to nothing
            co_return;
          }
          close_after = final_answer && (!head.keep_alive || head.until_close || !pending_.front().keep_alive);
          if (record_) record_->response_head(head, now());
          answer_started_ = true;
          out += response_head_text(client_response_head(head, close_after));
          chunked = head.chunked;
        } else if (event.kind == HttpEventKind::kBody) {
          if (record_) record_->response_body(event.body, now());
          if (chunked) {
            append_chunk(out, event.body);
          } else {
            out += event.body;
          }
        } else {
          if (chunked) out += kLastChunk;
          chunked = false;
          if (final_answer) {
            if (record_) record_->response_end(now());
            pending_.pop_front();
            answer_started_ = false;
            request_deadline_.start(*this, SteadyClock::now());
          }
          if (close_after) {
            finished = true;
            break;
          }
        }
      }
      if (!out.empty()) {
        std::error_code write_error;
        co_await write_now(client_, out, write_error);
        if (write_error) {
          close_all();
          co_return;
        }
      }
      if (finished) {
        co_await close_gracefully();
        co_return;
      }
      if (error || read_error != HttpReadError::kNone) {
        // The upstream closed or sent what is not HTTP. A client still
        // waiting for the head of its answer learns why.
        if (!pending_.empty() && !answer_started_) {
          const std::string cause =
              read_error != HttpReadError::kNone ? "the upstream's answer is not HTTP: " + responses_.error_reason()
                                                 : "the upstream closed the connection without an answer";
          co_await refuse(out, 502, bad_gateway_body(cause), false);
          co_return;
        }
        if (pending_.empty()) {
          co_await close_gracefully();
        } else {
          close_all();
        }
        co_return;
      }
    }
  }

  // Opens the upstream connection, within the connection deadline. On
  // failure answers the client itself and returns false.
  asio::awaitable<bool> connect_upstream() {
    const UpstreamUrl& url = shared_.options.upstream;
    auto self = shared_from_this();
    if (!url.tls) {
      if (std::optional<tcp::socket> kept = pool_.take()) {
        upstream_tcp_ = std::move(*kept);
        upstream_open_ = true;
        reader_due_ = true;
        co_return true;
      }
    }
    connect_timed_out_ = false;
    connect_timer_.expires_after(shared_.connect_deadline);
    connect_timer_.async_wait([self](const std::error_code& error) {
      if (error) return;
      self->connect_timed_out_ = true;
      self->resolver_.cancel();
      self->close_upstream();
    });
    std::error_code error;
    // An address needs no resolver: asking one costs a hop to its thread on
    // every connection.
    std::error_code not_an_address;
    const asio::ip::address address = asio::ip::make_address(url.host, not_an_address);
    tcp::resolver::results_type endpoints;
    if (not_an_address) {
      endpoints = co_await resolver_.async_resolve(url.host, std::to_string(url.port),
                                                   asio::redirect_error(asio::use_awaitable, error));
    } else {
      endpoints = tcp::resolver::results_type::create(tcp::endpoint(address, url.port), url.host,
                                                       std::to_string(url.port));
    }
    std::string cause;
    if (!error) {
      // No endpoint is tried after the deadline has passed.
      const auto before_deadline = [this](const std::error_code&, const tcp::endpoint&) { return !connect_timed_out_; };
      co_await asio::async_connect(upstream_tcp_, endpoints, before_deadline,
                                   asio::redirect_error(asio::use_awaitable, error));
      if (error) cause = "connection to " + url.authority + " failed: " + error_text(error);
    } else {
      cause = "cannot resolve " + url.host + ": " + error_text(error);
    }
    if (!error && url.tls && !connect_timed_out_) {
      upstream_tls_ = std::make_unique<TlsClientStream>(std::move(upstream_tcp_), *shared_.tls, url.host);
      std::string detail;
      error = co_await upstream_tls_->handshake(detail);
      if (error) cause = "TLS handshake with " + url.authority + " failed: " + detail;
    }
    connect_timer_.cancel();
    if (connect_timed_out_) {
      write_stderr("[Kelmarion MCP Inspector] upstream " + url.shown + ": no connection within " +
                   std::to_string(shared_.connect_deadline.count()) + " ms\n");
      std::string unused;
      co_await refuse(unused, 504, R"({"error":"gateway timeout","cause":"no connection to the upstream within )" +
                                       std::to_string(shared_.connect_deadline.count()) + R"( ms"})");
      co_return false;
    }
    if (error) {
      write_stderr("[Kelmarion MCP Inspector] upstream " + url.shown + ": " + cause + "\n");
      std::string unused;
      co_await refuse(unused, 502, bad_gateway_body(cause));
      co_return false;
    }
    if (!upstream_tls_) {
      std::error_code ignored;
      upstream_tcp_.set_option(tcp::no_delay(true), ignored);
      upstream_tcp_.non_blocking(true, ignored);  // for write_now; kept in the pool
    }
    upstream_open_ = true;
    reader_due_ = true;
    co_return true;
  }

  asio::awaitable<size_t> read_upstream_some(asio::mutable_buffer buffer, std::error_code& error) {
    if (upstream_tls_) co_return co_await upstream_tls_->read_some(buffer, error);
    co_return co_await upstream_tcp_.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, error));
  }

  // Writes `out` upstream; false (after closing both sides) when that fails.
  // The upstream's reader starts after the first write to a new upstream
  // connection: a read before it could only find nothing.
  asio::awaitable<bool> send_upstream(std::string& out) {
    if (out.empty()) co_return true;
    std::error_code error;
    if (upstream_tls_) {
      co_await upstream_tls_->write(asio::buffer(out), error);
    } else {
      co_await write_now(upstream_tcp_, out, error);
    }
    out.clear();
    if (error) {
      close_all();
      co_return false;
    }
    if (reader_due_ && !closed_) {
      reader_due_ = false;
      auto self = shared_from_this();
      asio::co_spawn(client_.get_executor(), [self] { return self->read_upstream(); }, asio::detached);
    }
    co_return true;
  }

  // Answers the client with `status` and `json_body` and closes, unless an
  // answer from the upstream has begun, or (`from_client`: the refusal is of
  // a request) one is still awaited for an earlier request: an answer of our
  // own would interleave with it, so the connection is closed without one.
  asio::awaitable<void> refuse(std::string& pending_out, int status, std::string json_body, bool from_client = true) {
    pending_out.clear();
    if (record_) record_->refused(status, own_answer_cause(json_body), now());
    close_upstream();
    if (answer_started_ || (from_client && !pending_.empty())) {
      close_all();
      co_return;
    }
    const std::string answer = proxy_answer(status, json_body);
    std::error_code error;
    co_await asio::async_write(client_, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      close_all();
      co_return;
    }
    co_await close_gracefully();
  }

  // Shuts the sending side toward the client, reads and drops what it still
  // sends for a short while, then closes everything.
  asio::awaitable<void> close_gracefully() {
    closed_ = true;
    close_upstream();
    std::error_code error;
    client_.shutdown(tcp::socket::shutdown_send, error);
    auto self = shared_from_this();
    asio::steady_timer drain_timer(client_.get_executor());
    drain_timer.expires_after(kDrainTime);
    drain_timer.async_wait([self](const std::error_code& e) {
      if (!e) {
        std::error_code ignored;
        self->client_.close(ignored);
      }
    });
    std::array<char, 4096> sink;
    size_t drained = 0;
    while (drained < kMaxDrainBytes) {
      const size_t n =
          co_await client_.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, error));
      if (error) break;
      drained += n;
    }
    drain_timer.cancel();
    close_all();
  }

  // Whether the upstream connection is between exchanges: open, plain TCP,
  // no request in flight or partly sent, no answer begun. (An answer that
  // asked to close has closed the connection already.)
  bool can_keep_upstream() const {
    return upstream_open_ && !upstream_tls_ && pending_.empty() && head_pending_ && !answer_started_;
  }

  // Closes the client's side and hands the upstream connection to the pool,
  // once its reader has returned from the read cancelled here.
  void keep_upstream() {
    closed_ = true;
    keeping_upstream_ = true;
    std::error_code ignored;
    upstream_tcp_.cancel(ignored);
    client_.close(ignored);
    connect_timer_.cancel();
    request_deadline_.stop(*this);
  }

  void close_upstream() {
    std::error_code ignored;
    if (upstream_tls_) {
      upstream_tls_->close();
    } else {
      upstream_tcp_.close(ignored);
    }
  }

  void close_all() {
    closed_ = true;
    close_upstream();
    std::error_code ignored;
    client_.close(ignored);
    connect_timer_.cancel();
    request_deadline_.stop(*this);
  }

  const ForwarderShared& shared_;
  UpstreamPool& pool_;
  IdleDeadline& request_deadline_;
  tcp::socket client_;
  tcp::socket upstream_tcp_;
  std::unique_ptr<TlsClientStream> upstream_tls_;
  std::unique_ptr<HttpTrafficRecorder> record_;
  tcp::resolver resolver_;
  asio::steady_timer connect_timer_;
  HttpReader requests_;
  HttpReader responses_;
  std::deque<PendingRequest> pending_;
  bool head_pending_ = true;
  bool upstream_open_ = false;
  bool reader_due_ = false;  // the upstream's reader starts after the next write
  bool answer_started_ = false;
  bool connect_timed_out_ = false;
  bool closed_ = false;
  bool keeping_upstream_ = false;
};

// Accepts on `acceptor` and hands each connection to the next of `count`
// workers from `first` in turn. Each context is run by one thread, so a
// connection's reads and writes never hop between threads. Where every
// worker has an acceptor of its own, each serves what it accepts (count 1),
// and a new connection costs no wake-up of another thread.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& workers,
                                  std::vector<std::unique_ptr<WorkerState>>& states, size_t first, size_t count,
                                  const ForwarderShared& shared) {
  asio::steady_timer retry(acceptor.get_executor());
  size_t next = 0;
  for (;;) {
    std::error_code error;
    const bool own = next == 0;  // served by the accepting worker
    asio::io_context& worker = *workers[first + next];
    WorkerState& state = *states[first + next];
    next = (next + 1) % count;
    tcp::socket socket = co_await acceptor.async_accept(worker, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      // Usually out of descriptors: rest rather than spin on a listener
      // that stays readable.
      retry.expires_after(Milliseconds(50));
      co_await retry.async_wait(asio::redirect_error(asio::use_awaitable, error));
      continue;
    }
    prepare_accepted_socket(socket);
    auto connection = std::make_shared<Connection>(std::move(socket), shared, state);
    if (!own) {
      // Started on its worker's thread, which alone uses the worker's state.
      asio::post(worker, [connection] { connection->start(); });
      continue;
    }
    connection->start();
    // The new connection's request, read by now, is passed on before the
    // next accept, which usually finds nothing yet.
    co_await asio::post(acceptor.get_executor(), asio::use_awaitable);
  }
}

}  // namespace

Status run_forwarder(const ForwarderOptions& options, int& exit_code) {
  ForwarderShared shared;
  shared.options = options;
  shared.settings.authority = options.upstream.authority;
  shared.settings.extra_fields = options.extra_fields;
  if (!options.upstream.userinfo.empty()) {
    bool named = false;
    for (const HttpField& field : options.extra_fields)
      if (equal_ignoring_case(field.name, "authorization")) named = true;
    if (!named) shared.settings.extra_fields.push_back({"Authorization", "Basic " + base64(options.upstream.userinfo)});
  }
  shared.request_deadline = deadline_from_env("KMI_TEST_PROXY_DEADLINE_MS", kRequestDeadline);
  shared.connect_deadline = deadline_from_env("KMI_TEST_PROXY_CONNECT_MS", kConnectDeadline);
  if (options.upstream.tls) {
    std::string reason;
    shared.tls = make_tls_client_context(options.upstream_ca, reason);
    if (!shared.tls) return Status::failure(reason);
  }

  // The record is opened before the listener, so that a path that cannot
  // be written ends the run before anything is served.
  std::unique_ptr<Recorder> recorder;
  if (options.record_path) {
    RecorderOptions record_options;
    record_options.redact = options.redact;
    record_options.argv = {options.upstream.shown};
    record_options.version = std::string(kProgramVersion);
    record_options.transport = "http";
    record_options.upstream = options.upstream.shown;
    std::unique_ptr<DetectionScanner> scanner;
    Status status = DetectionScanner::open(options.pin_path, scanner);
    if (!status.ok()) return status;
    record_options.scanner = std::move(scanner);
    status = Recorder::open(*options.record_path, std::move(record_options), recorder);
    if (!status.ok()) return status;
    shared.recorder = recorder.get();
  }

  print_banner();
  write_stdout("  [*] Starting Transparent Mitm Proxy on port " + std::to_string(options.port) + "...\n");

  // One context per processor the process may run on, each run by one
  // thread; the first also accepts and is run by the calling thread.
  const unsigned count = usable_processors();
  std::vector<std::unique_ptr<asio::io_context>> workers;
  for (unsigned i = 0; i < count; ++i) workers.push_back(std::make_unique<asio::io_context>(1));
  // Declared after the contexts, so that the connections they keep and the
  // timers they hold go before the contexts.
  std::vector<std::unique_ptr<WorkerState>> states;
  for (unsigned i = 0; i < count; ++i)
    states.push_back(std::make_unique<WorkerState>(*workers[i], shared.request_deadline,
                                                   &Connection::request_deadline_passed));
  tcp::acceptor acceptor(*workers[0]);
  uint16_t bound_port = 0;
  if (const std::error_code error = open_loopback_acceptor(acceptor, options.port, kListenBacklog, bound_port)) {
    write_stderr("[Kelmarion MCP Inspector] Mitm Proxy failed to bind on 127.0.0.1:" + std::to_string(options.port) +
                 ": " + os_error_text(error.value()) + "\n");
    exit_code = 1;
    return Status::success();
  }
  write_stdout("[Kelmarion MCP Inspector] Mitm Proxy listening on: http://127.0.0.1:" + std::to_string(bound_port) +
               options.upstream.path + "\n");
  write_stdout("[Kelmarion MCP Inspector] Forwarding to: " + options.upstream.shown + "\n");

  // Every worker accepts on the one listening socket where the system
  // allows it; elsewhere the first accepts for all.
  std::vector<std::unique_ptr<tcp::acceptor>> shared_acceptors;
  for (unsigned i = 1; i < count; ++i) {
    auto copy = std::make_unique<tcp::acceptor>(*workers[i]);
    if (share_loopback_acceptor(acceptor, *copy)) break;
    shared_acceptors.push_back(std::move(copy));
  }
  if (shared_acceptors.size() + 1 == count) {
    asio::co_spawn(*workers[0], accept_loop(acceptor, workers, states, 0, 1, shared), asio::detached);
    for (unsigned i = 1; i < count; ++i)
      asio::co_spawn(*workers[i], accept_loop(*shared_acceptors[i - 1], workers, states, i, 1, shared), asio::detached);
  } else {
    shared_acceptors.clear();
    asio::co_spawn(*workers[0], accept_loop(acceptor, workers, states, 0, count, shared), asio::detached);
  }
  // SIGINT and SIGTERM end the run in order, so that the record is whole.
  asio::signal_set signals(*workers[0], SIGINT, SIGTERM);
  signals.async_wait([&workers](const std::error_code& error, int) {
    if (error) return;
    for (auto& worker : workers) worker->stop();
  });
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  for (auto& worker : workers) keep_running.push_back(asio::make_work_guard(*worker));
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < count; ++i) threads.emplace_back([&workers, i] { workers[i]->run(); });
  workers[0]->run();
  for (std::thread& thread : threads) thread.join();
  if (recorder) write_stderr(summary_line(recorder->finish(), *options.record_path));
  return Status::success();
}

}  // namespace kmi
