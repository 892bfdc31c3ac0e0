// The record over any two byte streams. The input is split at its first
// 0xFF byte into the to-server and the to-agent stream; their lines are
// submitted alternately, as two relays would. The file must then hold one
// record per line and the start record, each one JSON object, with "seq"
// counting 1, 2, 3..., and no string in any record (keys included) may
// still hold a credential the redaction table knows, nor the start record the
// values of the server's credential-named options.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "plain_json.hpp"
#include "trace/record.hpp"
#include "detect/secret_scan.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::string_view> lines_of(std::string_view stream) {
  std::vector<std::string_view> lines;
  while (!stream.empty()) {
    const size_t end = stream.find('\n');
    lines.push_back(stream.substr(0, end));
    if (end == std::string_view::npos) break;
    stream.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t split = bytes.find('\xFF');
  const std::vector<std::string_view> to_server = lines_of(bytes.substr(0, split));
  const std::vector<std::string_view> to_agent =
      split == std::string_view::npos ? std::vector<std::string_view>() : lines_of(bytes.substr(split + 1));

  static const std::string path = "/tmp/kmi_record_fuzzer." + std::to_string(getpid()) + ".jsonl";
  kmi::RecorderOptions options;
  options.argv = {"server", "--token", "ghp_abcdefghijklmnopqrstuvwxyz0123456789",
                  "--password", "hunter2pass", "DB_PASSWORD=hunter3pass"};
  options.version = "fuzz";
  // Every line is kept, however many a short input holds, so that the file
  // can be checked against all of them.
  options.queue_lines = size_t{1} << 20;
  std::unique_ptr<kmi::Recorder> recorder;
  // A record appends: each input starts from an empty file.
  std::remove(path.c_str());
  check(kmi::Recorder::open(path, options, recorder).ok());
  size_t submitted = 0;
  auto now = kmi::MonotonicClock::now();
  for (size_t i = 0; i < std::max(to_server.size(), to_agent.size()); ++i) {
    if (i < to_server.size()) {
      recorder->submit(kmi::Direction::kToServer, to_server[i], now += std::chrono::microseconds(3));
      ++submitted;
    }
    if (i < to_agent.size()) {
      recorder->submit(kmi::Direction::kToAgent, to_agent[i], now += std::chrono::microseconds(5));
      ++submitted;
    }
  }
  const kmi::RecorderSummary summary = recorder->finish();
  recorder.reset();
  check(summary.write_error.empty());
  check(summary.dropped == 0);

  std::ifstream file(path, std::ios::binary);
  std::string line;
  uint64_t seq = 0;
  while (std::getline(file, line)) {
    ++seq;
    const kmi::fuzz::PlainRead plain = kmi::fuzz::plain_read(line);
    check(plain.value && plain.value->is_object());
    const kmi::JsonValue& record = *plain.value;
    check(record.contains("seq") && record["seq"] == seq);
    // The server's credential-named options are gone from the start record.
    check(seq != 1 || (line.find("hunter2pass") == std::string::npos &&
                       line.find("hunter3pass") == std::string::npos));
    std::vector<const std::string*> strings;
    kmi::fuzz::collect_strings(record, strings);
    for (const std::string* s : strings) {
      if (!kmi::find_secrets(*s).empty()) {
        fprintf(stderr, "credential left in record %llu: %s\n", static_cast<unsigned long long>(seq),
                s->c_str());
        std::abort();
      }
    }
  }
  check(seq == submitted + 1);
  return 0;
}
