#pragma once

// Hiding credentials in what the recorder writes down. Only the record is
// redacted; the relayed bytes are never touched. The functions are pure and
// callable from any thread; a LineStreamRedactor belongs to one thread.

#include <string>
#include <string_view>
#include <vector>

#include "json/protocol.hpp"

namespace kmi {

// What replaces the value of a member whose name marks it as a secret.
inline constexpr std::string_view kRedactedByKey = "[REDACTED:key]";

// `text` with every credential find_secrets finds replaced by
// "[REDACTED:<kind>]", the rest kept as it was.
std::string redact_text(std::string_view text);

// Redacts `value` in place, at any depth: a member whose name
// is_secret_key_name is replaced whole by kRedactedByKey (whatever its type,
// unless it is null, which holds nothing), and every other string has its
// credentials replaced as redact_text does. A key that holds a credential
// (an AWS key id used as a key) is redacted as a string is; the member then
// moves to its new key's place in the object. Returns whether anything
// changed.
bool redact_value(JsonValue& value);

// Redaction as the record's writer applies it while it writes a message
// read with read_message_outline: the same result as redact_value on the
// message's value, without building the value, except that a member whose
// key was redacted keeps the place of the key as it came.
class RedactingRewriter final : public CompactRewriter {
 public:
  std::string_view member_replacement(std::string_view key) const override;
  void append_string(std::string& out, std::string_view text) const override;
  // What may_need_redaction says of a text without escapes.
  bool may_change(std::string_view json) const override;
};

// Whether redaction could change anything in the message read from `line`,
// one JSON text: false when the line holds no escape (so that every key and
// string in it is a part of the line as it stands) and may_hold_secret
// finds nothing in it. Such a message is written as read, without a
// rewriter, and comes out the same.
bool may_need_redaction(std::string_view line);

// The server's command line as the start record keeps it: every argument as
// redact_text leaves it; the argument after an option that names a
// credential ("--password X", "--api-key X", "-token X"; is_credential_name
// decides, so "-p X" is kept) and the value of NAME=value and --NAME=value
// for such a name replaced by kRedactedByKey.
std::vector<std::string> redact_arguments(const std::vector<std::string>& argv);

// Redaction of one stream of lines that the record writes as texts (the
// server's standard error, the invalid lines of one direction), where a
// private key arrives one line per record: from the line that opens a
// "-----BEGIN ... PRIVATE KEY-----" block without closing it, every line is
// replaced whole by "[REDACTED:private_key]" until the line holding the END
// marker, which is redacted through it; a block never closed runs to the end
// of the stream. Otherwise each line is redacted as redact_text does.
class LineStreamRedactor {
 public:
  std::string redact(std::string_view line);

 private:
  bool in_key_block_ = false;
};

}  // namespace kmi
