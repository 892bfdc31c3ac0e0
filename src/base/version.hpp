#pragma once

// The program's version, as `--version` prints it and the record's start
// line carries it.

#include <string_view>

namespace kmi {

inline constexpr std::string_view kProgramVersion = "1.0.0";

}  // namespace kmi
