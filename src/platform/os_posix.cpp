#include "platform/os.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/handle.hpp"
#include "platform/stream.hpp"

namespace kmi {

std::string os_error_text(int code) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  std::string result(text);
  result += " (os error ";
  result += std::to_string(code);
  result += ')';
  return result;
}

void ignore_broken_pipe_signal() { std::signal(SIGPIPE, SIG_IGN); }

void internal_fault(std::string_view report) {
  std::string line(report);
  line += '\n';
  write_stderr(line);
  std::abort();
}

Status make_unique_directory(const std::string& prefix, std::string& path) {
  std::string pattern = prefix + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return Status::os_error(errno);
  path = std::move(pattern);
  return Status::success();
}

Status write_stdout(std::string_view bytes) { return write_all(standard_output(), bytes); }

Status write_stderr(std::string_view bytes) { return write_all(standard_error(), bytes); }

std::string program_display_name(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace kmi
