#include "trace/record_helper.hpp"

#include <algorithm>
#include <utility>

#include "detect/line_screen.hpp"
#include "detect/threat_scan.hpp"
#include "trace/record_format.hpp"

namespace kmi {

void prepare_line(const QueuedLine& line, const CompactRewriter* rewriter, bool detecting,
                  RecordScanner* scanner, PreparedLine& prepared) {
  prepared.front.clear();
  prepared.back.clear();
  prepared.alerts = 0;
  prepared.scanned = false;
  // One pass tells which of the secret test, the upload test and the
  // threat scan can find anything in the line; most lines need none.
  const LineScreen screen = screen_line(line.line);
  // A line that redaction cannot change is written as read, and the
  // detection rules are told that it holds no credential.
  prepared.secrets_ruled_out = (rewriter != nullptr || detecting) && !screen.secrets;
  prepared.uploads_ruled_out = detecting && !screen.uploads;
  const bool secrets_ruled_out = prepared.secrets_ruled_out;
  // The message's text is read straight into its place in the record.
  append_number_member(prepared.back, "bytes", line.bytes);
  prepared.back += ",\"message\":";
  MessageOutline& outline = prepared.outline;
  // A message that is neither a request, a notification nor a response (no
  // method, no result, no error) is of the wrong shape like any other.
  prepared.read = read_message_outline(line.line, secrets_ruled_out ? nullptr : rewriter, outline,
                                       prepared.back) &&
                  (outline.method || outline.has_result || outline.has_error);
  if (!prepared.read) return;
  prepared.back += "}\n";
  if (outline.method) {
    prepared.kind = outline.id.empty() ? "notification" : "request";
  } else {
    prepared.kind = "response";
  }
  std::string& front = prepared.front;
  front += message_dir_and_kind(line.direction, prepared.kind);
  if (!outline.id.empty()) {
    front += ",\"id\":";
    front += outline.id;
  }
  // The detection rules with this thread's scanner, into the prepared
  // findings (emptied rather than made anew, so that their storage is kept).
  const auto scan = [&](std::string_view kind, std::string_view method) {
    if (prepared.findings.is_array()) {
      prepared.findings.clear();
    } else {
      prepared.findings = JsonValue::array();
    }
    scanner->scan({line.direction, line.line, kind, method, secrets_ruled_out, prepared.uploads_ruled_out},
                  prepared.findings);
    prepared.scanned = true;
  };
  if (!outline.method) {
    // Most answers in a burst answer tools/call: each is scanned as one
    // here, and the writer keeps the findings when it pairs the answer
    // with a tools/call (see RecordScanner::request_scanner).
    if (scanner != nullptr && line.direction == Direction::kToAgent && !outline.id.empty() &&
        scanner->wants(line.direction, "response", "tools/call")) {
      scan("response", "tools/call");
    }
    return;
  }
  append_string_member(front, "method", *outline.method);
  if (!outline.tool.empty()) append_string_member(front, "tool", outline.tool);
  if (*outline.method != "tools/call") return;
  if (screen.threats) {
    const std::vector<std::string> alerts = scan_threats(line.line);
    if (!alerts.empty()) {
      prepared.alerts = alerts.size();
      front += ",\"alerts\":";
      append_string_array(front, alerts);
    }
  }
  if (scanner != nullptr && line.direction == Direction::kToServer && !outline.id.empty() &&
      scanner->wants(line.direction, "request", "tools/call")) {
    scan("request", "tools/call");
  }
}

RecordHelper::RecordHelper(bool redact, std::shared_ptr<RecordScanner> scanner, size_t threads)
    : redact_(redact), scanner_(std::move(scanner)), thread_count_(std::max<size_t>(1, threads)) {}

RecordHelper::~RecordHelper() { stop(); }

size_t RecordHelper::threads_for(unsigned processors) {
  constexpr unsigned kBusy = 4;  // the two relays, the server and the writer
  if (processors <= kBusy + 1) return 1;
  return std::min<size_t>(processors - kBusy, kMaxThreads);
}

void RecordHelper::run(Helper& helper) {
  std::unique_lock<std::mutex> lock(mutex_);
  uint64_t done = 0;
  for (;;) {
    wake_.wait(lock, [&] { return job_ != done || quit_; });
    if (quit_) return;
    done = job_;
    ++busy_;
    const size_t lines = shared_.size();
    lock.unlock();
    const CompactRewriter* with = redact_ ? &helper.rewriter : nullptr;
    const bool detecting = scanner_ != nullptr;
    for (size_t chunk; (chunk = claim_.fetch_add(1)) * kChunkLines < lines;) {
      const size_t end = std::min(lines, (chunk + 1) * kChunkLines);
      for (size_t i = chunk * kChunkLines; i < end; ++i) {
        if (ending_.load(std::memory_order_relaxed)) break;
        PreparedLine& line = prepared_[i];
        uint8_t free = PreparedLine::kFree;
        if (!line.state.compare_exchange_strong(free, PreparedLine::kHelper, std::memory_order_acquire)) {
          continue;  // the writer's
        }
        if (shared_[i].direction != Direction::kStderr) {
          prepare_line(shared_[i], with, detecting, helper.request_scanner.get(), line);
        }
        line.state.store(PreparedLine::kReady, std::memory_order_release);
      }
    }
    lock.lock();
    if (--busy_ == 0) idle_.notify_all();
  }
}

size_t RecordHelper::share(const TakenLines& taken) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A helper that woke late for the job before finds nothing left to claim
  // in it; it must be out of it before the lines change.
  idle_.wait(lock, [this] { return busy_ == 0; });
  shared_.clear();
  for (const QueuedBatch& batch : taken.batches) {
    for (size_t i = batch.formatted; i < batch.lines.size(); ++i) {
      shared_.push_back({batch.direction, batch.lines.line(i), batch.arrival, batch.lines.full_size(i), &batch});
    }
  }
  while (prepared_.size() < shared_.size()) prepared_.emplace_back();
  for (size_t i = 0; i < shared_.size(); ++i) {
    prepared_[i].state.store(PreparedLine::kFree, std::memory_order_relaxed);
  }
  claim_.store(0);
  ending_.store(false, std::memory_order_relaxed);
  ++job_;
  while (helpers_.size() < thread_count_) {
    auto helper = std::make_unique<Helper>();
    if (scanner_ != nullptr) helper->request_scanner = scanner_->request_scanner();
    Helper* raw = helper.get();
    helper->thread = std::thread([this, raw] { run(*raw); });
    helpers_.push_back(std::move(helper));
  }
  wake_.notify_all();
  return shared_.size();
}

PreparedLine* RecordHelper::prepared_for(size_t index, const CompactRewriter* rewriter) {
  PreparedLine& line = prepared_[index];
  uint8_t state = line.state.load(std::memory_order_acquire);
  if (state == PreparedLine::kFree &&
      line.state.compare_exchange_strong(state, PreparedLine::kWriter, std::memory_order_acquire)) {
    // The writer goes through the lines in order, so the chunks before this
    // one are claimed; the helpers are kept out of the rest of this one.
    size_t unclaimed = index / kChunkLines;
    claim_.compare_exchange_strong(unclaimed, unclaimed + 1);
    state = PreparedLine::kWriter;
  }
  if (state == PreparedLine::kReady) return &line;
  if (state == PreparedLine::kWriter) {
    // Its detection is left to the formatting, on this thread.
    if (shared_[index].direction != Direction::kStderr) {
      prepare_line(shared_[index], rewriter, scanner_ != nullptr, nullptr, line);
    }
    return &line;
  }
  // A helper is at it, but may not be running (a busy machine): rather
  // than wait for it, this thread prepares the line again on its own, and
  // takes the rest of the helper's chunk, so that the helper goes on ahead
  // of the writer rather than in step with it, every line done twice.
  if (line.state.load(std::memory_order_acquire) == PreparedLine::kReady) return &line;
  const size_t chunk_end = std::min(shared_.size(), (index / kChunkLines + 1) * kChunkLines);
  for (size_t next = index + 1; next < chunk_end; ++next) {
    uint8_t free = PreparedLine::kFree;
    prepared_[next].state.compare_exchange_strong(free, PreparedLine::kWriter, std::memory_order_acquire);
  }
  prepare_line(shared_[index], rewriter, scanner_ != nullptr, nullptr, stolen_);
  return &stolen_;
}

void RecordHelper::end_sharing() {
  ending_.store(true, std::memory_order_relaxed);
  claim_.store(shared_.size());
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return busy_ == 0; });
}

void RecordHelper::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  for (const auto& helper : helpers_) {
    if (helper->thread.joinable()) helper->thread.join();
  }
}

}  // namespace kmi
