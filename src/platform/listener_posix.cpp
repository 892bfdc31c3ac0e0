// The responder on Linux: one edge-triggered epoll loop per worker thread.
//
// Every system call per connection counts at the rates loopback clients
// reach, so the loop takes the short path where it can: accept4 hands over a
// non-blocking descriptor; the request is read straight after the accept,
// and only a connection that must wait is registered with epoll (once; its
// close removes it); the answer is written at once; deadlines are kept in
// plain lists, one per stage, which stay in order because every connection
// in a list got the same limit, so no timer is set per connection.

#include "platform/listener.hpp"
#include "platform/os.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

namespace kmi {

struct Responder {
  int socket = -1;
  ResponderRules rules;

  ~Responder() {
    if (socket >= 0) ::close(socket);
  }
};

void ResponderDeleter::operator()(Responder* responder) const { delete responder; }

namespace {

using Clock = std::chrono::steady_clock;

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

enum class Stage { reading, answering, draining };

// One accepted connection, owned by the worker that accepted it.
struct Connection {
  int fd = -1;
  Stage stage = Stage::reading;
  // When the current stage's limit passes, and when the connection was
  // accepted (for eviction).
  Clock::time_point expiry;
  Clock::time_point accepted;
  // Place in its stage's deadline list, while it is in one.
  Connection* prev = nullptr;
  Connection* next = nullptr;
  bool listed = false;
  // Whether epoll watches the descriptor, and for writing too.
  bool registered = false;
  bool watching_output = false;
  // Whether bytes may be left unread in the system's buffer: the last read
  // filled the space it was given.
  bool maybe_unread = false;
  bool input_ended = false;
  std::vector<char> request;
  size_t received = 0;
  std::string answer;
  size_t sent = 0;
  size_t discarded = 0;
};

// Connections in the order their limits pass: every one in a list was given
// the same limit, so appending keeps the list sorted.
struct DeadlineList {
  Connection* head = nullptr;
  Connection* tail = nullptr;

  void append(Connection* c) {
    c->prev = tail;
    c->next = nullptr;
    if (tail != nullptr) tail->next = c;
    else head = c;
    tail = c;
    c->listed = true;
  }

  void remove(Connection* c) {
    if (!c->listed) return;
    if (c->prev != nullptr) c->prev->next = c->next;
    else head = c->next;
    if (c->next != nullptr) c->next->prev = c->prev;
    else tail = c->prev;
    c->prev = c->next = nullptr;
    c->listed = false;
  }
};

// Marks the listening socket's epoll events apart from a connection's.
char listener_tag;

class Worker {
 public:
  Worker(int listener, const ResponderRules& rules) : listener_(listener), rules_(rules) {}
  ~Worker() {
    for (auto& c : all_)
      if (c->fd >= 0) ::close(c->fd);
    if (epoll_ >= 0) ::close(epoll_);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  std::error_code open() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return last_error();
    return watch_listener();
  }

  [[noreturn]] void run() {
    std::vector<epoll_event> events(256);
    for (;;) {
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait_time());
      now_ = Clock::now();
      bool accept_ready = false;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == &listener_tag) {
          accept_ready = true;
          continue;
        }
        on_event(static_cast<Connection*>(events[i].data.ptr), events[i].events);
      }
      // After the connections' events, so that a connection closed here
      // (by eviction) has no event still to come in this batch.
      if (paused_ && now_ >= resume_at_) resume_listener();
      if (accept_ready) accept_some();
      expire();
    }
  }

 private:
  // How many connections one wake-up accepts at most, so that connections
  // already accepted are not kept waiting by a flood of new ones.
  static constexpr int kAcceptBatch = 32;

  std::error_code watch_listener() {
    epoll_event event{};
    event.data.ptr = &listener_tag;
    // Exclusive: a new connection wakes one worker, not all of them.
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &event) == 0) return {};
    event.events = EPOLLIN;  // kernels before 4.5
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &event) == 0) return {};
    return last_error();
  }

  void pause_listener() {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
    paused_ = true;
    resume_at_ = now_ + rules_.accept_retry_delay;
  }

  void resume_listener() {
    // Should this fail, the pause simply lasts another round.
    if (!watch_listener()) paused_ = false;
    else resume_at_ = now_ + rules_.accept_retry_delay;
  }

  // Milliseconds until the earliest limit passes, or -1 for none.
  int wait_time() const {
    bool any = false;
    Clock::time_point first;
    auto consider = [&](Clock::time_point t) {
      if (!any || t < first) first = t;
      any = true;
    };
    for (const DeadlineList& list : lists_)
      if (list.head != nullptr) consider(list.head->expiry);
    if (paused_) consider(resume_at_);
    if (!any) return -1;
    const auto now = Clock::now();
    if (first <= now) return 0;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(first - now).count();
    return static_cast<int>(std::min<long long>(wait, 60'000));
  }

  DeadlineList& list_of(Stage stage) { return lists_[static_cast<int>(stage)]; }

  std::chrono::milliseconds limit_of(Stage stage) const {
    switch (stage) {
      case Stage::reading: return rules_.request_deadline;
      case Stage::answering: return rules_.answer_time;
      case Stage::draining: return rules_.drain_time;
    }
    return rules_.request_deadline;
  }

  // Puts the connection in `stage` with the stage's limit counted from now.
  void enter(Connection* c, Stage stage) {
    list_of(c->stage).remove(c);
    c->stage = stage;
    c->expiry = now_ + limit_of(stage);
    list_of(stage).append(c);
  }

  // Asks epoll to report input (and output, when `output`) on the
  // connection from now on. Edge-triggered: each arrival is reported once.
  bool watch(Connection* c, bool output) {
    if (c->registered && c->watching_output == output) return true;
    epoll_event event{};
    event.data.ptr = c;
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (output ? EPOLLOUT : 0u);
    if (::epoll_ctl(epoll_, c->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->fd, &event) != 0) return false;
    c->registered = true;
    c->watching_output = output;
    return true;
  }

  Connection* take_connection(int fd) {
    Connection* c;
    if (free_.empty()) {
      all_.push_back(std::make_unique<Connection>());
      c = all_.back().get();
      c->request.resize(rules_.max_request_bytes);
    } else {
      c = free_.back();
      free_.pop_back();
    }
    c->fd = fd;
    c->stage = Stage::reading;
    c->accepted = now_;
    c->registered = c->watching_output = c->maybe_unread = c->input_ended = false;
    c->received = c->sent = c->discarded = 0;
    c->answer.clear();
    return c;
  }

  // Closes the connection; the close also ends epoll's watch on it.
  void finish(Connection* c) {
    list_of(c->stage).remove(c);
    ::close(c->fd);
    c->fd = -1;
    if (c->answer.capacity() > 64 * 1024) c->answer = std::string();
    free_.push_back(c);
  }

  void accept_some() {
    for (int i = 0; i < kAcceptBatch; ++i) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        read_request(take_connection(fd));
        continue;
      }
      switch (errno) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
          return;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          if (evict_one()) continue;
          pause_listener();
          return;
        default:
          // The connection failed before it was accepted (ECONNABORTED and
          // the like): take the next one.
          continue;
      }
    }
  }

  // Frees a descriptor by ending this worker's longest-waiting connection
  // that is still reading, if it has waited at least evict_after.
  bool evict_one() {
    Connection* oldest = list_of(Stage::reading).head;
    if (oldest == nullptr || now_ - oldest->accepted < rules_.evict_after) return false;
    deadline_passed(oldest);
    return true;
  }

  void on_event(Connection* c, uint32_t events) {
    switch (c->stage) {
      case Stage::reading:
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) read_request(c);
        return;
      case Stage::answering:
        if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) write_answer(c);
        return;
      case Stage::draining:
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) drain(c);
        return;
    }
  }

  // Reads until the request is complete, the input ends or nothing more has
  // arrived (then waits for more, within the deadline).
  void read_request(Connection* c) {
    for (;;) {
      const size_t space = c->request.size() - c->received;
      const ssize_t n = ::recv(c->fd, c->request.data() + c->received, space, 0);
      if (n > 0) {
        c->received += static_cast<size_t>(n);
        c->maybe_unread = static_cast<size_t>(n) == space;
        if (c->received == c->request.size() ||
            rules_.request_complete(std::string_view(c->request.data(), c->received)))
          return answer(c);
        continue;
      }
      if (n == 0) {
        c->input_ended = true;
        return answer_what_came(c);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return finish(c);
      if (!c->listed) enter(c, Stage::reading);
      if (!watch(c, false)) return finish(c);
      return;
    }
  }

  void answer_what_came(Connection* c) {
    if (c->received > 0) return answer(c);
    finish(c);
  }

  // A limit has passed, or the connection is evicted.
  void deadline_passed(Connection* c) {
    if (c->stage == Stage::reading) return answer_what_came(c);
    finish(c);
  }

  void answer(Connection* c) {
    c->answer = rules_.answer(std::string_view(c->request.data(), c->received));
    c->sent = 0;
    list_of(c->stage).remove(c);
    c->stage = Stage::answering;
    write_answer(c);
  }

  void write_answer(Connection* c) {
    while (c->sent < c->answer.size()) {
      // MSG_MORE holds the answer back until the shutdown below, which sends
      // it with the end of stream in one segment: the client wakes once.
      const ssize_t n =
          ::send(c->fd, c->answer.data() + c->sent, c->answer.size() - c->sent, MSG_NOSIGNAL | MSG_MORE);
      if (n >= 0) {
        c->sent += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return finish(c);
      if (!c->listed) enter(c, Stage::answering);
      if (!watch(c, true)) return finish(c);
      return;
    }
    ::shutdown(c->fd, SHUT_WR);
    if (c->input_ended) return finish(c);  // nothing can be left to read
    list_of(c->stage).remove(c);
    enter(c, Stage::draining);
    // When the last read left the system's buffer empty, anything the client
    // sends from now on is reported by epoll, so there is no need to read
    // before the report comes.
    if (c->maybe_unread) return drain(c);
    if (!watch(c, false)) finish(c);
  }

  // Reads and drops what the client still sends until it closes.
  void drain(Connection* c) {
    for (;;) {
      const ssize_t n = ::recv(c->fd, scratch_, sizeof scratch_, 0);
      if (n > 0) {
        c->discarded += static_cast<size_t>(n);
        if (c->discarded >= rules_.max_drain_bytes) return finish(c);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!watch(c, false)) finish(c);
        return;
      }
      return finish(c);  // the client closed, or the connection failed
    }
  }

  // Ends every stage whose limit has passed.
  void expire() {
    for (DeadlineList& list : lists_) {
      while (list.head != nullptr && list.head->expiry <= now_) deadline_passed(list.head);
    }
  }

  const int listener_;
  const ResponderRules& rules_;
  int epoll_ = -1;
  Clock::time_point now_ = Clock::now();
  bool paused_ = false;
  Clock::time_point resume_at_;
  DeadlineList lists_[3];
  std::vector<std::unique_ptr<Connection>> all_;
  std::vector<Connection*> free_;
  char scratch_[64 * 1024];
};

}  // namespace

Status open_responder(uint16_t port, const ResponderRules& rules, ResponderPtr& responder,
                      uint16_t& bound_port) {
  ResponderPtr opened(new Responder);
  opened->rules = rules;
  opened->socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (opened->socket < 0) return os_error_status(errno);
  // SO_REUSEADDR lets a restart bind while the last run's connections
  // linger; unlike SO_REUSEPORT it never lets two listeners share the port.
  const int on = 1;
  if (::setsockopt(opened->socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return os_error_status(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(opened->socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return os_error_status(errno);
  if (::listen(opened->socket, rules.backlog) != 0) return os_error_status(errno);
  socklen_t length = sizeof address;
  if (::getsockname(opened->socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return os_error_status(errno);
  bound_port = ntohs(address.sin_port);
  responder = std::move(opened);
  return Status::success();
}

Status run_responder(Responder& responder, unsigned workers) {
  std::vector<std::unique_ptr<Worker>> ready;
  std::error_code error;
  for (unsigned i = 0; i < std::max(1u, workers); ++i) {
    auto worker = std::make_unique<Worker>(responder.socket, responder.rules);
    if ((error = worker->open())) break;  // serve with the workers there are
    ready.push_back(std::move(worker));
  }
  if (ready.empty()) return os_error_status(error.value());
  for (size_t i = 1; i < ready.size(); ++i) std::thread([&w = *ready[i]] { w.run(); }).detach();
  ready[0]->run();
}

}  // namespace kmi
