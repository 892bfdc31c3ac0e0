// Times the trace report over a record file: reads it as `view FILE` does
// and prints the report, then the seconds it took on standard error.
//
// Usage: kmi_view_driver FILE

#include <chrono>
#include <cstdio>

#include "trace/view.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kmi_view_driver FILE\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const kmi::Status status = kmi::run_view(kmi::ViewOptions{argv[1], /*follow=*/false, std::nullopt});
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!status.ok()) {
    std::fprintf(stderr, "Error: %s\n", status.message().c_str());
    return 1;
  }
  std::fprintf(stderr, "view_seconds %.3f\n", took.count());
  return 0;
}
