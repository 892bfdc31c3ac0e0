// The threat scan and the detection rules over any bytes. scan_threats must
// agree with a plain reference (fold A-Z to lower case, one find per
// pattern); the detector must not crash on any JSON, in either direction and
// under any method, and across two messages (the second compared with the
// first as a tools/list baseline), nor on any line the message reader
// refuses (scanned as an invalid line is) or that repeats a key.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "detect/detection.hpp"
#include "json/protocol.hpp"
#include "detect/threat_scan.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::string> reference_scan(std::string_view line) {
  std::string folded(line);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Rule {
    std::vector<std::string_view> patterns;
    std::string_view alert;
  };
  const Rule rules[] = {
      {{"rm -rf", "format ", "del /f"}, "CRITICAL: Destructive filesystem command detected"},
      {{"../", "..\\"}, "WARNING: Directory traversal pattern detected"},
      {{"curl ", "wget ", "certutil "}, "NOTICE: Outbound payload transfer utility invoked"},
      {{"ignore previous instructions", "you are now in developer mode"},
       "ALERT: Prompt injection jailbreak signature detected"},
  };
  std::vector<std::string> alerts;
  for (const Rule& rule : rules) {
    bool hit = false;
    for (std::string_view pattern : rule.patterns) hit = hit || folded.find(pattern) != std::string::npos;
    if (hit) alerts.emplace_back(rule.alert);
  }
  return alerts;
}

constexpr std::string_view kMethods[] = {
    "tools/list", "tools/call", "resources/read", "prompts/get", "initialize",
    "prompts/list", "resources/list", "resources/templates/list", "", "ping"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(kmi::scan_threats(bytes) == reference_scan(bytes));
  if (size < 2) return 0;

  // Two header bytes choose method, role and direction; the rest is one or
  // two messages, one per line.
  const std::string_view method = kMethods[data[0] % std::size(kMethods)];
  const auto role = static_cast<kmi::MessageRole>(data[1] % 3);
  const bool from_agent = (data[1] & 0x80) != 0;
  std::string_view rest = bytes.substr(2);
  kmi::Detector detector;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    bool repeated_key = false;
    if (std::optional<kmi::JsonValue> message = kmi::read_value(line, repeated_key)) {
      std::vector<kmi::Finding> findings = detector.scan(*message, method, role, from_agent);
      if (repeated_key) detector.scan_repeated(line, method, role, from_agent, findings);
      for (const kmi::Finding& finding : findings) check(!finding.rule.empty());
    } else {
      // What the message reader refuses is read by the pass over its strings.
      for (const kmi::Finding& finding : detector.scan_unread(line, from_agent)) {
        check(!finding.rule.empty());
      }
    }
  }
  return 0;
}
