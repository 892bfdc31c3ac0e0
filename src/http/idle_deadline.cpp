#include "http/idle_deadline.hpp"

#include <system_error>

namespace kmi {

IdleDeadline::IdleDeadline(asio::io_context& context, std::chrono::milliseconds deadline,
                           void (*passed)(IdleEntry&))
    : timer_(context), deadline_(deadline), passed_(passed) {}

IdleDeadline::~IdleDeadline() {
  while (head_ != nullptr) stop(*head_);
}

void IdleDeadline::start(IdleEntry& entry, std::chrono::steady_clock::time_point now) {
  stop(entry);
  entry.since = now;
  entry.prev = tail_;
  entry.next = nullptr;
  if (tail_ != nullptr) tail_->next = &entry;
  else head_ = &entry;
  tail_ = &entry;
  entry.listed = true;
  if (!armed_) arm();
}

void IdleDeadline::stop(IdleEntry& entry) {
  if (!entry.listed) return;
  if (entry.prev != nullptr) entry.prev->next = entry.next;
  else head_ = entry.next;
  if (entry.next != nullptr) entry.next->prev = entry.prev;
  else tail_ = entry.prev;
  entry.prev = entry.next = nullptr;
  entry.listed = false;
}

void IdleDeadline::arm() {
  armed_ = true;
  timer_.expires_at(head_->since + deadline_);
  // The deadline dies with its context: a wait still pending then is
  // cancelled and never run, so `this` is alive whenever it runs.
  timer_.async_wait([this](const std::error_code& error) {
    if (error) return;
    fire();
  });
}

void IdleDeadline::fire() {
  armed_ = false;
  const auto now = std::chrono::steady_clock::now();
  while (head_ != nullptr && now - head_->since >= deadline_) {
    IdleEntry& entry = *head_;
    stop(entry);
    passed_(entry);
  }
  if (head_ != nullptr) arm();
}

}  // namespace kmi
