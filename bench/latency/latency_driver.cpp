// Times round trips through a line relay: starts PROGRAM with piped standard
// streams, writes one tools/call line, waits until that same line comes back,
// and only then writes the next. Lines that come back but are not the one
// sent (a relay's banner) are skipped. The first WARMUP round trips are not
// timed; of the ROUNDS that follow it prints the median and the 90th
// percentile in microseconds:
//
//   median_us 41.2 p90_us 55.0
//
// Usage: kmi_latency_driver [--rate R] WARMUP ROUNDS PROGRAM [ARGS...]
// The program must echo each line it is given (cat, or a relay wrapping cat),
// or answer it as an MCP server does: a line that begins {"id":N, with the
// round's id counts as the answer too (the mock's answers begin so).
//
// With --rate R, a round trip begins every 1/R seconds, as `replay load
// --rate R` sends, and is timed from that scheduled instant: the driver
// sleeps until shortly before it and spins the rest of the way, as the load
// generator does. Between round trips both programs are idle, and a program
// woken from idle answers more slowly than one kept busy by back-to-back
// round trips, so this is the figure the load generator's compares with.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "mcp/line_io.hpp"
#include "platform/os.hpp"

namespace {

// A tools/call line of the size the throughput benchmarks use, so that a
// relay that records tool calls does its full work on every round trip.
std::string tool_call_line(int round) {
  std::string line =
      R"({"jsonrpc":"2.0","id":)" + std::to_string(round) +
      R"(,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"/home/agent/src/)";
  line += std::to_string(1000000 + round);
  line += R"(.cpp"}}})";
  return line;
}

double percentile(const std::vector<double>& sorted, double share) {
  const size_t at = static_cast<size_t>(share * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  double rate = 0;
  if (argc >= 3 && std::string(argv[1]) == "--rate") {
    rate = std::atof(argv[2]);
    if (!(rate > 0)) {
      std::fprintf(stderr, "kmi_latency_driver: --rate must be a positive number\n");
      return 2;
    }
    argv += 2;
    argc -= 2;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: kmi_latency_driver [--rate R] WARMUP ROUNDS PROGRAM [ARGS...]\n");
    return 2;
  }
  const int warmup = std::atoi(argv[1]);
  const int rounds = std::atoi(argv[2]);
  if (warmup < 0 || rounds < 1) {
    std::fprintf(stderr, "kmi_latency_driver: WARMUP must be >= 0 and ROUNDS >= 1\n");
    return 2;
  }
  kmi::ignore_broken_pipe_signal();
  kmi::ChildProcess child;
  const std::vector<std::string> args(argv + 4, argv + argc);
  kmi::ChildOptions options;
  options.die_with_parent = true;
  if (kmi::Status status = kmi::ChildProcess::start(argv[3], args, child, options); !status.ok()) {
    std::fprintf(stderr, "kmi_latency_driver: %s: %s\n", argv[3], status.message().c_str());
    return 1;
  }
  kmi::UniqueHandle to_child = child.take_stdin();
  kmi::UniqueHandle from_child = child.take_stdout();
  kmi::LineWriter writer(to_child.get());
  kmi::LineReader reader(from_child.get());

  std::vector<double> took_us;
  took_us.reserve(static_cast<size_t>(rounds));
  std::string echoed;
  using Clock = std::chrono::steady_clock;
  const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(rate > 0 ? 1 / rate : 0));
  constexpr auto kSpinBefore = std::chrono::microseconds(150);
  Clock::time_point scheduled = Clock::now();
  for (int round = 0; round < warmup + rounds; ++round) {
    const std::string line = tool_call_line(round);
    if (rate > 0) {
      scheduled += step;
      if (scheduled - Clock::now() > kSpinBefore) std::this_thread::sleep_until(scheduled - kSpinBefore);
      while (Clock::now() < scheduled) {
      }
    }
    const auto start = rate > 0 ? scheduled : Clock::now();
    if (!writer.write_line(line).ok()) {
      std::fprintf(stderr, "kmi_latency_driver: the program stopped reading\n");
      return 1;
    }
    const std::string answer_head = "{\"id\":" + std::to_string(round) + ",";
    do {
      if (reader.next(echoed) != kmi::LineReader::Result::kLine) {
        std::fprintf(stderr, "kmi_latency_driver: the program ended before echoing line %d\n", round);
        return 1;
      }
    } while (echoed != line && echoed.rfind(answer_head, 0) != 0);
    const auto end = std::chrono::steady_clock::now();
    if (round >= warmup) took_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  to_child.reset();
  child.wait();

  std::sort(took_us.begin(), took_us.end());
  std::printf("median_us %.2f p90_us %.2f\n", percentile(took_us, 0.5), percentile(took_us, 0.9));
  return 0;
}
