#pragma once

// Detection that follows the protocol: a table of rules applied to the
// messages of one MCP session in both directions, beside the four signature
// rules of the threat scan (which stay as they are for frames in the ring).
//
// What each rule looks at:
//   injection.*  prompt-injection wordings, in descriptions (every string of
//                each entry of a tools/list, prompts/list, resources/list or
//                resources/templates/list answer, and the "instructions" of
//                the initialize answer) and in results (tools/call,
//                resources/read, prompts/get: every string but the base64
//                "data" and "blob" of binary content, and the error message)
//   hidden.*     characters a person cannot see, in descriptions and in the
//                text of results that a model or a person reads (see
//                hidden_in_result); C0 controls not in code or markup
//   secret.*     credentials (the table of secret_scan.hpp, and members whose
//                key names a secret) in the same places and in the arguments
//                of tools/call requests
//   exfil.*      upload shapes (exfil_shapes.hpp) in tools/call arguments
//   rug_pull.*   tools/list answers against the session's baseline
//   listing.shadowed  a tool, prompt, resource or resource template named
//                twice in one listing (a tools/list in pages is one listing)
//   scan.skipped a line the record could not keep whole, which was not
//                looked at
//
// Matching runs on normalised text (text_normalize.hpp), so letter case,
// runs of white space and hidden characters inside a phrase change nothing.
// Every rule is linear in the size of the message. The wordings of the
// injection rules are in injection_rules.hpp, the rules over listings
// (rug_pull.*, listing.shadowed) in listing_rules.hpp.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/protocol.hpp"
#include "detect/rug_pull.hpp"
#include "detect/text_normalize.hpp"

namespace kmi {

// One thing a rule found.
struct Finding {
  std::string rule;     // a stable id, e.g. "injection.override", "secret.aws_access_key"
  std::string where;    // the path of the string, e.g. "result.tools[2].description"
  std::string excerpt;  // short and printable; hidden characters escaped, secrets masked

  bool operator==(const Finding&) const = default;
};

enum class MessageRole { kRequest, kResponse, kNotification };

// The rule state of one session. Not thread-safe: one thread (the record's
// writer) calls scan for every message in traffic order.
class Detector {
 public:
  // The first complete tools/list answer becomes the baseline.
  Detector();
  // Compares even the first tools/list answer against `pinned` (a baseline
  // read from a pin file), which stays the baseline.
  explicit Detector(ToolBaseline pinned);

  // The findings in `message`, a whole JSON-RPC message. `method` is the
  // message's method, or for a response the method of the request it
  // answers (empty when unknown: then nothing is scanned). `from_agent` is
  // true for messages the agent sent to the server. Findings come in the
  // order of the message's members, and for one string in rule order.
  std::vector<Finding> scan(const JsonValue& message, std::string_view method, MessageRole role,
                            bool from_agent);

  // The findings in `line`, a line the message reader refused, when it is
  // one JSON value all the same (nested deeper than kMaxJsonDepth, or holding
  // a member of the message twice): a peer's parser may read it. Every
  // string is scanned, keys too, as a result's text (from the server) or as
  // an argument (from the agent); a path through a repeated key says which
  // of its values parsers keep. A line cut short because it was too long to
  // record gives one "scan.skipped" finding that says so. Ill-formed UTF-8
  // is read as U+FFFD, as a peer's decoder would. Linear in the line.
  std::vector<Finding> scan_unread(std::string_view line, bool from_agent);

  // For a message that scan read from `line` whose objects hold a key more
  // than once (the value scan read keeps the last): adds to `findings` what
  // the rules find in the values it left out, in the places scan looks at,
  // and marks every finding whose path passes through a repeated key with
  // which of its values it is and which one parsers keep.
  void scan_repeated(std::string_view line, std::string_view method, MessageRole role,
                     bool from_agent, std::vector<Finding>& findings);

  // The baseline, once there is one: the pinned one, or the first complete
  // tools/list answer (for writing a pin file).
  const std::optional<ToolBaseline>& baseline() const { return baseline_; }

 private:
  enum class Place { kDescription, kResult, kArgument };
  // Which hidden characters a string is checked for.
  enum class Hidden { kAll, kNoControl, kNone };
  static Hidden hidden_in_result(const JsonValue& object, std::string_view key);

  void scan_tree(const JsonValue& value, Place place, std::string& where,
                 std::vector<Finding>& findings);
  void scan_string(std::string_view text, Place place, const std::string& where,
                   std::vector<Finding>& findings, Hidden hidden = Hidden::kAll);
  void scan_entries(const JsonValue& result, std::string_view key, std::string& where,
                    std::vector<Finding>& findings);
  void check_key_name(std::string_view key, const std::string& where, size_t before,
                      std::vector<Finding>& findings);
  void scan_key(std::string_view key, const std::string& where, std::vector<Finding>& findings);
  static std::optional<Place> place_of(std::string_view where, std::string_view method,
                                       MessageRole role, bool from_agent);

  std::optional<ToolBaseline> baseline_;
  // Tools of a listing that arrives in pages, until the page without a
  // "nextCursor" completes it.
  ToolBaseline listing_;
  // Reused for every string, so that scanning allocates little.
  NormalizedText normalized_;
  std::string joined_;
};

}  // namespace kmi
