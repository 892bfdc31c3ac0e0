#pragma once

// Hiding credentials in what the recorder writes down. Only the record is
// redacted; the relayed bytes are never touched. Pure functions, callable
// from any thread.

#include <string>
#include <string_view>

#include "protocol.hpp"

namespace kmi {

// What replaces the value of a member whose name marks it as a secret.
inline constexpr std::string_view kRedactedByKey = "[REDACTED:key]";

// `text` with every credential find_secrets finds replaced by
// "[REDACTED:<kind>]", the rest kept as it was.
std::string redact_text(std::string_view text);

// Redacts `value` in place, at any depth: a member whose name
// is_secret_key_name is replaced whole by kRedactedByKey (whatever its type,
// unless it is null, which holds nothing), and every other string has its
// credentials replaced as redact_text does. Object keys are kept. Returns
// whether anything changed.
bool redact_value(JsonValue& value);

// Redaction as the record's writer applies it while it writes a message
// read with read_message_outline: the same result as redact_value on the
// message's value, without building the value.
class RedactingRewriter final : public CompactRewriter {
 public:
  std::string_view member_replacement(std::string_view key) const override;
  void append_string(std::string& out, std::string_view text) const override;
};

}  // namespace kmi
