// Line framing throughput: reading typical MCP lines from a file, and writing
// them to /dev/null, through the reader and writer the relays use.

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "platform/handle.hpp"
#include "mcp/line_io.hpp"
#include "platform/os.hpp"
#include "platform/stream.hpp"

namespace {

const std::string kLine =
    R"({"jsonrpc":"2.0","id":12345,"method":"tools/call","params":{"name":"read_file",)"
    R"("arguments":{"path":"/home/agent/project/src/main.cpp"}}})";

void BM_LineReaderFromFile(benchmark::State& state) {
  const int lines = 10000;
  char path[] = "/tmp/kmi_line_bench_XXXXXX";
  kmi::UniqueHandle file(::mkstemp(path));
  ::unlink(path);
  std::string all;
  for (int i = 0; i < lines; ++i) all += kLine + "\r\n";
  kmi::write_all(file.get(), all);
  std::string line;
  for (auto _ : state) {
    ::lseek(file.get(), 0, SEEK_SET);
    kmi::LineReader reader(file.get());
    while (reader.next(line) == kmi::LineReader::Result::kLine) benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations() * lines);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(all.size()));
}
BENCHMARK(BM_LineReaderFromFile);

void BM_LineWriterToDevNull(benchmark::State& state) {
  kmi::UniqueHandle null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  kmi::LineWriter writer(null.get());
  for (auto _ : state) benchmark::DoNotOptimize(writer.write_line(kLine));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LineWriterToDevNull);

}  // namespace
