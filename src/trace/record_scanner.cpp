#include "trace/record_scanner.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/display_text.hpp"
#include "detect/exfil_shapes.hpp"
#include "detect/listing_rules.hpp"
#include "detect/redact.hpp"
#include "detect/rug_pull.hpp"
#include "platform/os.hpp"
#include "platform/trace_file.hpp"

namespace kmi {

namespace {

std::optional<MessageRole> role_of(std::string_view kind) {
  if (kind == "request") return MessageRole::kRequest;
  if (kind == "response") return MessageRole::kResponse;
  if (kind == "notification") return MessageRole::kNotification;
  return std::nullopt;
}

// The detector reads messages as objects; a message sent in the six-element
// array form is given to it as the object it stands for.
JsonValue as_object(const JsonRpcMessage& message) {
  JsonValue object = JsonValue::object();
  if (message.params) object["params"] = *message.params;
  if (message.result) object["result"] = *message.result;
  if (message.error) object["error"] = *message.error;
  return object;
}

// The message as the detector reads it: for the agent's tool calls, whose
// arguments are all it looks at, only those (in the object form).
// Sets `repeated_key` when an object of the part read holds a key twice.
std::optional<JsonValue> message_to_scan(const ScannedLine& line, bool tool_call,
                                         bool& repeated_key) {
  const size_t first = line.line.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || line.line[first] != '[') {
    if (tool_call) {
      std::optional<JsonValue> arguments =
          read_value_at(line.line, {"params", "arguments"}, repeated_key);
      if (!arguments) return std::nullopt;
      JsonValue params = JsonValue::object();
      params["arguments"] = std::move(*arguments);
      JsonValue message = JsonValue::object();
      message["params"] = std::move(params);
      return message;
    }
    return read_value(line.line, repeated_key);
  }
  const std::optional<JsonRpcMessage> message = read_message(line.line);
  if (!message) return std::nullopt;
  return as_object(*message);
}

}  // namespace

DetectionScanner::DetectionScanner(std::optional<ToolBaseline> pinned,
                                   std::optional<std::string> pin_to_write)
    : detector_(pinned ? Detector(std::move(*pinned)) : Detector()),
      pin_to_write_(std::move(pin_to_write)) {}

Status DetectionScanner::open(const std::optional<std::string>& pin_path,
                              std::unique_ptr<DetectionScanner>& out) {
  if (!pin_path) {
    out.reset(new DetectionScanner(std::nullopt, std::nullopt));
    return Status::success();
  }
  std::string text;
  bool exists = false;
  Status status = read_small_file(*pin_path, kMaxPinFileBytes, text, exists);
  if (!status.ok()) return status;
  if (!exists) {
    out.reset(new DetectionScanner(std::nullopt, *pin_path));
    return Status::success();
  }
  std::string error;
  std::optional<ToolBaseline> pinned = read_pin(text, error);
  if (!pinned) return Status::failure(*pin_path + ": " + error);
  out.reset(new DetectionScanner(std::move(pinned), std::nullopt));
  return Status::success();
}

bool DetectionScanner::wants(Direction direction, std::string_view kind,
                             std::string_view method) const {
  // Detector::scan returns nothing for any other message, so the record
  // need not hand them over to be read again.
  if (kind == "request") return direction == Direction::kToServer && method == "tools/call";
  if (kind != "response" || direction != Direction::kToAgent) return false;
  static constexpr std::array<std::string_view, 8> kRead = {
      "tools/call",   "resources/read", "prompts/get",
      "tools/list",   "prompts/list",   "resources/list",
      "resources/templates/list", "initialize"};
  return std::find(kRead.begin(), kRead.end(), method) != kRead.end();
}

void DetectionScanner::scan(const ScannedLine& line, JsonValue& findings) {
  const bool from_agent = line.direction == Direction::kToServer;
  std::vector<Finding> found;
  // What each finding in a listing is about (see listing_subject).
  std::vector<std::string> subjects;
  if (line.kind == "invalid") {
    if (line.direction == Direction::kStderr) return;
    found = detector_.scan_unread(line.line, from_agent);
  } else {
    const std::optional<MessageRole> role = role_of(line.kind);
    if (!role || line.method.empty()) return;
    const bool tool_call =
        *role == MessageRole::kRequest && from_agent && line.method == "tools/call";
    // The rules read a tool call's keys and strings for credentials and
    // upload shapes only. In a line without escapes each of those is a part
    // of the line as it stands (see may_need_redaction), so a line in which
    // no part can hold either holds no finding: most calls are passed
    // without being read.
    if (tool_call && (line.secrets_ruled_out || !may_need_redaction(line.line)) &&
        (line.uploads_ruled_out || !json_may_hold_exfil_shape(line.line))) {
      return;
    }
    bool repeated_key = false;
    const std::optional<JsonValue> message = message_to_scan(line, tool_call, repeated_key);
    if (!message || !message->is_object()) return;
    found = detector_.scan(*message, line.method, *role, from_agent);
    if (repeated_key) detector_.scan_repeated(line.line, line.method, *role, from_agent, found);
    if (!from_agent && line.method.ends_with("/list")) {
      for (const Finding& finding : found) subjects.push_back(listing_subject(*message, finding.where));
    }
  }
  for (size_t i = 0; i < found.size(); ++i) {
    Finding& finding = found[i];
    JsonValue object = {{"rule", std::move(finding.rule)},
                        {"where", std::move(finding.where)},
                        {"excerpt", std::move(finding.excerpt)}};
    if (i < subjects.size() && !subjects[i].empty()) object["subject"] = std::move(subjects[i]);
    findings.push_back(std::move(object));
  }
  if (pin_to_write_ && detector_.baseline()) write_pin_once();
}

std::unique_ptr<RecordScanner> DetectionScanner::request_scanner() const {
  return std::unique_ptr<RecordScanner>(new DetectionScanner(std::nullopt, std::nullopt));
}

void DetectionScanner::write_pin_once() {
  const std::string path = *std::exchange(pin_to_write_, std::nullopt);
  const Status status = create_new_file(path, write_pin(*detector_.baseline()));
  if (!status.ok()) {
    write_stderr("Error: writing the pin file " + display_escaped(status.message()) + "\n");
  }
}

}  // namespace kmi
