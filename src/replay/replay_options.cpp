/*
 * Turns command-line text into bounded numbers: both public parsers run their digits through one
 * strict decimal check, then apply their own range, and any failure yields nullopt.
 */
#include "replay/replay_options.hpp"

#include <charconv>
#include <cmath>

namespace kmi {
namespace {

constexpr uint64_t kDayMs = 24ULL * 3600 * 1000;

// Digits with at most one point between them; no sign, no exponent.
std::optional<double> plain_decimal(std::string_view text) {
  // A bare unit such as "s" arrives here as empty text; from_chars alone would accept ".5" and
  // "5.".
  if (text.empty() || text.front() == '.' || text.back() == '.') return std::nullopt;
  size_t points = 0;
  for (char c : text) {
    if (c == '.') {
      ++points;
    } else if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  if (points > 1) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

}  // namespace

std::optional<uint64_t> parse_duration_ms(std::string_view text) {
  double scale = 0;
  std::string_view number;
  // Tested before "s" because "500ms" ends in both; the "s" branch would leave "500m", which
  // plain_decimal rejects.
  if (text.ends_with("ms")) {
    number = text.substr(0, text.size() - 2);
    scale = 1;
    if (number.find('.') != std::string_view::npos) return std::nullopt;
  } else if (text.ends_with("s")) {
    number = text.substr(0, text.size() - 1);
    scale = 1000;
  } else if (text.ends_with("m")) {
    number = text.substr(0, text.size() - 1);
    scale = 60'000;
  } else {
    return std::nullopt;
  }
  const std::optional<double> value = plain_decimal(number);
  if (!value) return std::nullopt;
  // Rounds before the range check: "0.0006s" gives 0.6 and passes as 1, while "0.0004s" becomes 0
  // and is refused.
  const double ms = std::round(*value * scale);
  if (ms < 1 || ms > static_cast<double>(kDayMs)) return std::nullopt;
  return static_cast<uint64_t>(ms);
}

std::optional<double> parse_positive_number(std::string_view text, double max) {
  const std::optional<double> value = plain_decimal(text);
  // plain_decimal lets "0" and "0.0" through, so zero is refused here.
  if (!value || *value <= 0 || *value > max) return std::nullopt;
  return value;
}

}  // namespace kmi
