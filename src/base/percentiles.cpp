#include "base/percentiles.hpp"

#include <algorithm>
#include <cstddef>

namespace kmi {

std::array<uint64_t, 4> percentiles(std::vector<uint64_t>& values) {
  std::array<uint64_t, 4> found{};
  auto from = values.begin();
  int i = 0;
  for (const size_t p : {50, 95, 99, 100}) {
    const size_t rank = (values.size() * p + 99) / 100;
    const auto nth = values.begin() + static_cast<std::ptrdiff_t>(rank == 0 ? 0 : rank - 1);
    if (nth >= from) {
      std::nth_element(from, nth, values.end());
      from = nth;
    }
    found[i++] = *nth;
  }
  return found;
}

}  // namespace kmi
