// A stand-in MCP server for the end-to-end tests of `inspect`. It carries out
// the steps given as its arguments, in order, then exits with status 0:
//
//   record=PATH   read standard input to its end, appending every byte to PATH
//   echo          copy standard input to standard output until it ends
//   line          read one line of standard input (to its line feed), keeping
//                 nothing: what comes next waits for it
//   out=TEXT      write TEXT to standard output, as it is
//   outhex=HEX    write the bytes spelled in hexadecimal to standard output
//   err=TEXT      write TEXT to standard error
//   pid           write "pid=<its process id>\n" to standard output
//   sigpipe       write "sigpipe=default\n" or "sigpipe=ignored\n"
//   exit=N        exit at once with status N
//   drain         read standard input to its end, keeping nothing
//   flood         write "flood\n" to standard output until a write fails
//   ignore-term   ignore SIGTERM from here on
//   raise=N       send itself signal N
//   sleep=MS      sleep MS milliseconds
//
// A word that starts with "-" ends the steps: it and the words after it are
// options the child takes no notice of (as a server's own options, for the
// tests of what the record keeps of a command line).
// Written with plain POSIX calls so that what it reads and writes is exactly
// what crossed the pipes. It builds for Windows too (MinGW's C runtime has
// the same calls), where the standard streams are switched to binary mode
// and `sigpipe` always answers "sigpipe=default\n": Windows has no such
// signal, so nothing the parent set can reach the child.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
constexpr const char* kNullDevice = "NUL";
#else
#define O_BINARY 0
constexpr const char* kNullDevice = "/dev/null";
#endif

#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(std::string_view what) {
  std::fprintf(stderr, "scripted_child: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(101);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write failed");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Copies standard input to `fd` until standard input ends.
void copy_input_to(int fd) {
  static char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read failed");
    if (n == 0) return;
    write_all(fd, std::string_view(buffer, static_cast<size_t>(n)));
  }
}

std::string from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) fail("odd hex length");
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

bool take(std::string_view& step, std::string_view prefix) {
  if (step.substr(0, prefix.size()) != prefix) return false;
  step.remove_prefix(prefix.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Text mode would turn "\n" into "\r\n" on the way out and back on the way in.
  _setmode(STDIN_FILENO, _O_BINARY);
  _setmode(STDOUT_FILENO, _O_BINARY);
  _setmode(STDERR_FILENO, _O_BINARY);
#endif
  for (int i = 1; i < argc; ++i) {
    std::string_view step = argv[i];
    if (step.substr(0, 1) == "-") break;
    if (take(step, "record=")) {
      const int fd = ::open(std::string(step).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_BINARY, 0644);
      if (fd < 0) fail("cannot open the record file");
      copy_input_to(fd);
      ::close(fd);
    } else if (step == "echo") {
      copy_input_to(STDOUT_FILENO);
    } else if (step == "line") {
      // A byte at a time, so that nothing after the line is taken from
      // the pipe before a later step wants it.
      char byte = 0;
      for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == '\n') break;
      }
    } else if (take(step, "out=")) {
      write_all(STDOUT_FILENO, step);
    } else if (take(step, "outhex=")) {
      write_all(STDOUT_FILENO, from_hex(step));
    } else if (take(step, "err=")) {
      write_all(STDERR_FILENO, step);
    } else if (step == "pid") {
      write_all(STDOUT_FILENO, "pid=" + std::to_string(::getpid()) + "\n");
    } else if (step == "sigpipe") {
#ifdef _WIN32
      // No such signal: nothing a parent set can reach the child.
      write_all(STDOUT_FILENO, "sigpipe=default\n");
#else
      struct sigaction current;
      ::sigaction(SIGPIPE, nullptr, &current);
      write_all(STDOUT_FILENO, current.sa_handler == SIG_IGN ? "sigpipe=ignored\n"
                                                             : "sigpipe=default\n");
#endif
    } else if (take(step, "exit=")) {
      std::exit(std::atoi(std::string(step).c_str()));
    } else if (step == "drain") {
      const int fd = ::open(kNullDevice, O_WRONLY);
      copy_input_to(fd);
      ::close(fd);
    } else if (step == "flood") {
      static const std::string lines = [] {
        std::string text;
        for (int n = 0; n < 1000; ++n) text += "flood\n";
        return text;
      }();
      for (;;) {
        const ssize_t n = ::write(STDOUT_FILENO, lines.data(), lines.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
      }
    } else if (step == "ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (take(step, "raise=")) {
      ::raise(std::atoi(std::string(step).c_str()));
    } else if (take(step, "sleep=")) {
      const long ms = std::atol(std::string(step).c_str());
      timespec pause = {ms / 1000, (ms % 1000) * 1000000};
      while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
      }
    } else {
      fail("unknown step");
    }
  }
  return 0;
}
