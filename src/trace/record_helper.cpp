#include "trace/record_helper.hpp"

#include <utility>

#include "detect/threat_scan.hpp"

namespace kmi {

void prepare_line(Direction direction, std::string_view line, const CompactRewriter* rewriter,
                  RecordScanner* scanner, PreparedLine& prepared) {
  prepared.message_text.clear();
  prepared.alerts.clear();
  prepared.scanned = false;
  // A line that redaction cannot change is written as read, and the
  // detection rules are told that it holds no credential.
  prepared.secrets_ruled_out = (rewriter != nullptr || scanner != nullptr) && !may_need_redaction(line);
  const bool secrets_ruled_out = prepared.secrets_ruled_out;
  // A message that is neither a request, a notification nor a response (no
  // method, no result, no error) is of the wrong shape like any other.
  prepared.read = read_message_outline(line, secrets_ruled_out ? nullptr : rewriter, prepared.outline,
                                       prepared.message_text) &&
                  (prepared.outline.method || prepared.outline.has_result || prepared.outline.has_error);
  if (!prepared.read || prepared.outline.method != "tools/call") return;
  prepared.alerts = scan_threats(line);
  if (scanner != nullptr && direction == Direction::kToServer && !prepared.outline.id.empty() &&
      scanner->wants(direction, "request", "tools/call")) {
    // Emptied rather than made anew, so that its storage is kept.
    if (prepared.findings.is_array()) {
      prepared.findings.clear();
    } else {
      prepared.findings = JsonValue::array();
    }
    scanner->scan({direction, line, "request", "tools/call", secrets_ruled_out}, prepared.findings);
    prepared.scanned = true;
  }
}

RecordHelper::RecordHelper(bool redact, std::shared_ptr<RecordScanner> scanner)
    : redact_(redact), scanner_(std::move(scanner)) {}

RecordHelper::~RecordHelper() { stop(); }

void RecordHelper::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  uint64_t done = 0;
  for (;;) {
    wake_.wait(lock, [&] { return job_ != done || quit_; });
    if (quit_) return;
    done = job_;
    busy_ = true;
    const size_t end = shared_.size();
    lock.unlock();
    const CompactRewriter* with = redact_ ? &rewriter_ : nullptr;
    for (size_t i; (i = claim_.fetch_add(1)) < end;) {
      if (shared_[i].direction != Direction::kStderr) {
        prepare_line(shared_[i].direction, shared_[i].line, with, request_scanner_.get(), prepared_[i]);
      }
      prepared_[i].ready.store(true, std::memory_order_release);
    }
    lock.lock();
    busy_ = false;
    wake_.notify_all();
  }
}

size_t RecordHelper::share(const TakenLines& taken) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A helper that woke late for the job before finds nothing left to claim
  // in it; it must be out of it before the lines change.
  wake_.wait(lock, [this] { return !busy_; });
  shared_.clear();
  for (const QueuedBatch& batch : taken.batches) {
    for (size_t i = batch.formatted; i < batch.lines.size(); ++i) {
      shared_.push_back({batch.direction, batch.lines.line(i), batch.arrival, batch.lines.full_size(i)});
    }
  }
  while (prepared_.size() < shared_.size()) prepared_.emplace_back();
  for (size_t i = 0; i < shared_.size(); ++i) prepared_[i].ready.store(false, std::memory_order_relaxed);
  claim_.store(0);
  ++job_;
  if (!thread_.joinable()) {
    if (scanner_ != nullptr) request_scanner_ = scanner_->request_scanner();
    thread_ = std::thread([this] { run(); });
  }
  wake_.notify_all();
  return shared_.size();
}

PreparedLine* RecordHelper::prepared_for(size_t index, const CompactRewriter* rewriter) {
  PreparedLine& line = prepared_[index];
  if (line.ready.load(std::memory_order_acquire)) return &line;
  size_t unclaimed = index;
  if (claim_.compare_exchange_strong(unclaimed, index + 1)) {
    // Its detection is left to the formatting, on this thread.
    if (shared_[index].direction != Direction::kStderr) {
      prepare_line(shared_[index].direction, shared_[index].line, rewriter, nullptr, line);
    }
    return &line;
  }
  // The helper is at it, but may not be running (a busy machine): rather
  // than wait for it, this thread prepares the line again on its own.
  if (line.ready.load(std::memory_order_acquire)) return &line;
  prepare_line(shared_[index].direction, shared_[index].line, rewriter, nullptr, stolen_);
  return &stolen_;
}

void RecordHelper::end_sharing() {
  claim_.store(shared_.size());
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait(lock, [this] { return !busy_; });
}

void RecordHelper::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kmi
