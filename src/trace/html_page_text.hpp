#pragma once

// Internal to src/trace: the small texts that the page's sections
// (html_sections.hpp) and its data block (html_data_block.hpp) both write.
//
// Pure functions; callable from any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace kmi {

// "1,234,567".
std::string grouped(uint64_t n);

// `name` as the page shows it: cut to its first 200 bytes (kShownName), whole UTF-8
// characters only, with an ellipsis where it was cut; the rest is in the
// messages themselves.
std::string shown_name(std::string_view name);

}  // namespace kmi
