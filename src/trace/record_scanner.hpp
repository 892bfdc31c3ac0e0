#pragma once

// Detection in the record: the RecordScanner that runs the detection rules
// (detection.hpp) over every message the record's writer thread reads, and
// the pin file that keeps a server's tool baseline from one session to the
// next.
//
// A DetectionScanner is made on the main thread before the server starts;
// from then on only the thread formatting the record calls it.

#include <memory>
#include <optional>
#include <string>

#include "detect/detection.hpp"
#include "trace/record.hpp"
#include "base/status.hpp"

namespace kmi {

// A pin file is a few lines per tool; anything much larger is not one.
inline constexpr size_t kMaxPinFileBytes = 16 * 1024 * 1024;

class DetectionScanner final : public RecordScanner {
 public:
  // Without a pin path, the session's first complete tools/list answer is
  // the baseline for rug pulls. With one: a file that exists is read now and
  // is the baseline from the first listing on; one that cannot be read or is
  // not a pin file fails here, as "<path>: <reason>", so that the caller can
  // stop before the server starts. When there is no file, it is written once
  // the session's baseline exists, and never overwritten: a failure to write
  // it is reported once on standard error and detection goes on.
  static Status open(const std::optional<std::string>& pin_path,
                     std::unique_ptr<DetectionScanner>& out);

  // True for what the rules look at: the agent's tools/call requests, and
  // the server's answers to the methods whose results they read.
  bool wants(Direction direction, std::string_view kind, std::string_view method) const override;
  // Appends {"rule","where","excerpt"} objects for what the rules find,
  // with "subject" (listing_subject) for a finding in a listing's entry.
  // An invalid line is scanned with Detector::scan_unread.
  void scan(const ScannedLine& line, JsonValue& findings) override;
  // The agent's requests and the answers to tools/call need no baseline: a
  // scanner of its own, without one, finds the same in them.
  std::unique_ptr<RecordScanner> request_scanner() const override;

 private:
  DetectionScanner(std::optional<ToolBaseline> pinned, std::optional<std::string> pin_to_write);
  void write_pin_once();

  Detector detector_;
  // Set while the pin file still has to be written.
  std::optional<std::string> pin_to_write_;
};

}  // namespace kmi
