#include "trace/html_page_text.hpp"

#include <fmt/format.h>

#include "trace/html_escape.hpp"

namespace kmi {
namespace {

// Names shown on the page are cut to this many bytes; the rest is in the
// messages themselves.
constexpr size_t kShownName = 200;

}  // namespace

std::string grouped(uint64_t n) {
  std::string digits = fmt::format_int(n).str();
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string shown_name(std::string_view name) {
  const std::string_view cut = utf8_prefix(name, kShownName);
  return cut.size() < name.size() ? std::string(cut) + "\u2026" : std::string(name);
}

}  // namespace kmi
