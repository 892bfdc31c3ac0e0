// The mock's answer to any line, served over a real pipe pair: at most one
// line comes back, and it is one JSON object. A line that is one JSON
// object holding an "id" gets exactly one answer carrying that id. No answer
// is allowed only for a notification (an object with a "method" and no
// "id"), a blank line, or a line that is not well-formed UTF-8 (which ends
// the mock quietly).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/mock_server.hpp"
#include "plain_json.hpp"
#include "base/clock.hpp"
#include "platform/handle.hpp"
#include "platform/stream.hpp"
#include "mcp/ring_buffer.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  line = line.substr(0, line.find('\n'));
  // The line and its answer must fit in the pipes: the mock is served on
  // this thread after the whole line is written.
  if (line.size() > 16 * 1024) return 0;

  kmi::Pipe input, output;
  check(kmi::open_pipe(input).ok() && kmi::open_pipe(output).ok());
  std::string written(line);
  written += '\n';
  check(kmi::write_all(input.write_end.get(), written).ok());
  input.write_end.reset();
  static kmi::FrameRingBuffer ring;
  check(kmi::serve_mock(input.read_end.get(), output.write_end.get(), ring).ok());
  output.write_end.reset();
  std::string answer;
  kmi::read_to_end(output.read_end.get(), answer, kmi::MonotonicClock::now() + std::chrono::seconds(10));

  const kmi::fuzz::PlainRead request = kmi::fuzz::plain_read(line);
  const bool has_id = request.value && request.value->is_object() && request.value->contains("id");
  const bool notification = request.value && request.value->is_object() && !has_id &&
                            request.value->contains("method");
  const bool blank = line.find_first_not_of(" \t\r") == std::string_view::npos;
  if (answer.empty()) {
    check(notification || blank || !kmi::fuzz::plain_utf8_valid(line));
    return 0;
  }
  check(answer.back() == '\n');
  answer.pop_back();
  check(answer.find('\n') == std::string::npos);
  const kmi::fuzz::PlainRead response = kmi::fuzz::plain_read(answer);
  check(response.value && response.value->is_object());
  if (has_id) check((*response.value)["id"] == (*request.value)["id"]);
  return 0;
}
