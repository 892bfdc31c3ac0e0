// Line to value to compact text to value: the two values are equal, and the
// text is well-formed UTF-8, one JSON value whose object keys come in
// strictly ascending byte order.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plain_json.hpp"
#include "json/protocol.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::optional<kmi::JsonValue> value = kmi::read_value(line);
  if (!value) return 0;
  const std::string text = kmi::write_compact(*value);
  check(kmi::fuzz::plain_utf8_valid(text));
  const std::optional<kmi::JsonValue> again = kmi::read_value(text);
  check(again.has_value());
  check(*again == *value);
  const kmi::fuzz::PlainRead plain = kmi::fuzz::plain_read(text);
  check(plain.value.has_value());
  check(plain.keys_ascending);
  // Compact: writing it again changes nothing.
  check(kmi::write_compact(*again) == text);
  return 0;
}
