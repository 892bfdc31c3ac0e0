#pragma once

// The edit distance behind the command line's "did you mean" tips.

#include <cstddef>
#include <string_view>

namespace kmi {

// The Levenshtein distance between `a` and `b`: the fewest single-byte
// insertions, deletions and substitutions that turn one into the other.
// Pure; callable from any thread.
size_t edit_distance(std::string_view a, std::string_view b);

}  // namespace kmi
