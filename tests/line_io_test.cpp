// Line framing over real pipes and files: where lines end, what is stripped,
// lines longer than the buffer, invalid UTF-8, read errors, and writes that
// the kernel cuts short or interrupts.

#include "mcp/line_io.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_pipe.hpp"

#include "platform/handle.hpp"
#include "platform/os.hpp"
#include "platform/stream.hpp"

namespace kmi {
namespace {

using Result = LineReader::Result;

using Pipe = testing::TestPipe;

void write_fully(NativeHandle handle, std::string_view bytes) {
  ASSERT_TRUE(write_all(handle, bytes).ok());
}

// How many times the SIGUSR1 handler below has run.
std::atomic<int> interruptions{0};

// A handler that only counts, installed without SA_RESTART, so that a signal
// makes a blocked read or write return early with EINTR or a short count.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = [](int) { interruptions.fetch_add(1); };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGUSR1, &action, &previous_);
  }
  ~InterruptingSignal() { sigaction(SIGUSR1, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

// The scheduler's state of thread `tid` of this process: 'S' while it sleeps
// in a blocking system call.
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The state follows the command name, which is in parentheses.
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

// Waits until `thread` (kernel id `tid`) sleeps in its one blocking call,
// then interrupts it with SIGUSR1 and waits until the handler has run, so
// the call was certainly cut short. False when either wait took over 30 s.
bool interrupt_while_blocked(std::thread& thread, pid_t tid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto waiting = [&] {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return true;
  };
  while (thread_state(tid) != 'S')
    if (!waiting()) return false;
  const int before = interruptions.load();
  pthread_kill(thread.native_handle(), SIGUSR1);
  while (interruptions.load() == before)
    if (!waiting()) return false;
  return true;
}

// Everything a reader yields up to and including its first non-line result.
struct Outcome {
  std::vector<std::string> lines;
  Result last = Result::kLine;
};

Outcome read_all(NativeHandle handle) {
  LineReader reader(handle);
  Outcome outcome;
  std::string line;
  for (;;) {
    const Result result = reader.next(line);
    if (result != Result::kLine) {
      outcome.last = result;
      return outcome;
    }
    outcome.lines.push_back(line);
  }
}

enum class Source { kFile, kPipeWhole, kPipeInPieces };

const char* source_name(Source source) {
  switch (source) {
    case Source::kFile: return "file";
    case Source::kPipeWhole: return "pipe";
    case Source::kPipeInPieces: return "pipe in 3-byte pieces";
  }
  return "";
}

// Reads `input` through a regular file (reads of exactly the buffer size) or
// through a pipe fed by another thread, whole or a few bytes at a time.
Outcome read_through(Source source, const std::string& input) {
  if (source == Source::kFile) {
    char path[] = "/tmp/kmi_line_io_XXXXXX";
    UniqueHandle file(::mkstemp(path));
    ::unlink(path);
    write_all(file.get(), input);
    ::lseek(file.get(), 0, SEEK_SET);
    return read_all(file.get());
  }
  Pipe pipe;
  std::thread writer([&] {
    const size_t piece = source == Source::kPipeWhole ? input.size() : 3;
    for (size_t at = 0; at < input.size(); at += piece)
      write_all(pipe.write_end.get(), std::string_view(input).substr(at, piece));
    pipe.write_end.reset();
  });
  Outcome outcome = read_all(pipe.read_end.get());
  writer.join();
  return outcome;
}

struct FramingCase {
  const char* name;
  std::string input;
  std::vector<std::string> lines;
  Result last;
};

std::vector<FramingCase> framing_cases() {
  const std::string a8191(8191, 'a');
  const std::string long_line(100000, 'x');
  return {
      {"empty input", "", {}, Result::kEnd},
      {"lines ending in LF", "a\nb\n", {"a", "b"}, Result::kEnd},
      {"lines ending in CR LF", "a\r\nb\r\n", {"a", "b"}, Result::kEnd},
      {"empty and blank lines", "\n  \n\t\r\n", {"", "  ", "\t"}, Result::kEnd},
      {"last line without LF", "a\nlast", {"a", "last"}, Result::kEnd},
      {"last line keeps its CR", "a\r", {"a\r"}, Result::kEnd},
      {"only one CR is removed", "a\r\r\n", {"a\r"}, Result::kEnd},
      {"CR inside a line stays", "x\ry\n", {"x\ry"}, Result::kEnd},
      {"non-ASCII text", "caf\xC3\xA9 \xF0\x9F\x98\x80\n", {"caf\xC3\xA9 \xF0\x9F\x98\x80"}, Result::kEnd},
      {"invalid byte stops reading", "ok\n\xFF\nafter\n", {"ok"}, Result::kInvalid},
      {"invalid last line", "ok\n\xC3", {"ok"}, Result::kInvalid},
      {"surrogate is invalid", "\xED\xA0\x80\n", {}, Result::kInvalid},
      {"overlong form is invalid", "\xC0\xAF\n", {}, Result::kInvalid},
      {"line far longer than the buffer", long_line + "\r\ny", {long_line, "y"}, Result::kEnd},
      {"line of exactly the buffer size", std::string(8192, 'b') + "\nc\n",
       {std::string(8192, 'b'), "c"}, Result::kEnd},
      {"CR LF split across two reads", a8191 + "\r\nb\n", {a8191, "b"}, Result::kEnd},
      {"character split across two reads", a8191 + "\xC3\xA9\n", {a8191 + "\xC3\xA9"}, Result::kEnd},
      {"many short lines", std::string(20000, '\n'), std::vector<std::string>(20000), Result::kEnd},
  };
}

TEST(LineReaderTest, FramingOverFilesAndPipes) {
  for (const FramingCase& c : framing_cases()) {
    for (Source source : {Source::kFile, Source::kPipeWhole, Source::kPipeInPieces}) {
      SCOPED_TRACE(std::string(c.name) + " via " + source_name(source));
      const Outcome outcome = read_through(source, c.input);
      EXPECT_EQ(outcome.lines, c.lines);
      EXPECT_EQ(outcome.last, c.last);
    }
  }
}

TEST(LineReaderTest, EndIsFinal) {
  Pipe pipe;
  write_fully(pipe.write_end.get(), "one");
  pipe.write_end.reset();
  LineReader reader(pipe.read_end.get());
  std::string line = "stale";
  ASSERT_EQ(reader.next(line), Result::kLine);
  EXPECT_EQ(line, "one");
  EXPECT_EQ(reader.next(line), Result::kEnd);
  EXPECT_EQ(line, "");
  EXPECT_EQ(reader.next(line), Result::kEnd);
}

TEST(LineReaderTest, LineReadyTellsWhetherNextWouldRead) {
  Pipe pipe;
  LineReader reader(pipe.read_end.get());
  std::string line;
  EXPECT_FALSE(reader.line_ready());  // nothing buffered yet
  write_fully(pipe.write_end.get(), "a\nb\nc");
  ASSERT_EQ(reader.next(line), Result::kLine);
  EXPECT_TRUE(reader.line_ready());  // "b" is whole in the buffer
  ASSERT_EQ(reader.next(line), Result::kLine);
  EXPECT_FALSE(reader.line_ready());  // only half of "c" is here
  pipe.write_end.reset();
  ASSERT_EQ(reader.next(line), Result::kLine);
  EXPECT_EQ(line, "c");
  EXPECT_TRUE(reader.line_ready());  // the input has ended
  EXPECT_EQ(reader.next(line), Result::kEnd);
}

TEST(LineReaderTest, FailedReadsAreErrors) {
  UniqueHandle directory(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueHandle write_only(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  for (NativeHandle handle : {directory.get(), write_only.get(), kInvalidHandle}) {
    LineReader reader(handle);
    std::string line;
    EXPECT_EQ(reader.next(line), Result::kError) << "handle " << handle;
  }
}

TEST(LineReaderTest, InterruptedReadIsRetried) {
  InterruptingSignal signal;
  Pipe pipe;
  Outcome outcome;
  std::atomic<pid_t> reader_tid{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    reader_tid = ::gettid();
    outcome = read_all(pipe.read_end.get());
    done = true;
  });
  while (reader_tid == 0) std::this_thread::yield();
  // The reader blocks on the empty pipe; each signal makes its read fail
  // with EINTR, which must be retried rather than reported.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(interrupt_while_blocked(reader, reader_tid));
  EXPECT_FALSE(done);
  write_fully(pipe.write_end.get(), "hello\n");
  pipe.write_end.reset();
  reader.join();
  EXPECT_EQ(outcome.lines, std::vector<std::string>{"hello"});
  EXPECT_EQ(outcome.last, Result::kEnd);
}

// Everything a LineBatchReader hands out for `chunks`, each written to a pipe
// and read before the next is written, as "text|" for a piece that ends its
// line and "text+" for one that does not, "!" marking over-long pieces, and
// "/" after each read.
std::string batches_of(const std::vector<std::string>& chunks, size_t max_line) {
  Pipe pipe;
  LineBatchReader reader(pipe.read_end.get(), max_line);
  std::vector<LineBatchReader::Piece> pieces;
  std::string out;
  const auto take = [&](LineBatchReader::Result result) {
    EXPECT_EQ(result, LineBatchReader::Result::kBatch);
    for (const LineBatchReader::Piece& piece : pieces) {
      out += piece.over_long ? "!" : "";
      out += piece.text;
      out += piece.ends_line ? "|" : "+";
    }
    out += "/";
  };
  for (const std::string& chunk : chunks) {
    write_fully(pipe.write_end.get(), chunk);
    take(reader.next(pieces));
  }
  pipe.write_end.reset();
  LineBatchReader::Result result;
  while ((result = reader.next(pieces)) == LineBatchReader::Result::kBatch) take(result);
  EXPECT_EQ(result, LineBatchReader::Result::kEnd);
  EXPECT_EQ(reader.next(pieces), LineBatchReader::Result::kEnd);
  return out;
}

TEST(LineBatchReaderTest, HandsOutEachReadsLines) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"every line of a read at once", {"a\nb\r\n\nc\n"}, "a|b||c|/"},
      {"a half line is held until its end", {"ha", "lf", " ln\nnext"}, "//half ln|/next|/"},
      {"a line joined over reads, then more", {"ab", "c\nd\n"}, "/abc|d|/"},
      {"invalid UTF-8 is a line like any other", {"\xff\xfe\n"}, "\xff\xfe|/"},
      {"only the last carriage return goes", {"x\r\r\n"}, "x\r|/"},
      {"a last line keeps its carriage return", {"x\r"}, "/x\r|/"},
      {"at the limit a line is whole", {"12345678\n"}, "12345678|/"},
      {"past the limit, pieces as they come", {"1234", "56789", "ab\nc\n"},
       "/!1234+!56789+/!ab+!|c|/"},
      {"an over-long line's final CR is its terminator's", {"123456789\r", "\nz\n"},
       "!123456789+/!|z|/"},
      {"a CR inside an over-long line stays", {"123456789\r", "x\n"}, "!123456789+/!\r+!x+!|/"},
      {"only the last of two CRs ends an over-long line", {"123456789", "x\r\r\n"},
       "!123456789+/!x\r+!|/"},
      {"an over-long line at the end of the input", {"123456789\r"}, "!123456789+/!\r+!|/"},
      {"a line joined past the limit", {"12345", "6789\n"}, "/!123456789|/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(batches_of(c.chunks, 8), c.expected);
  }
}

TEST(LineBatchReaderTest, StopEndsAWaitForInput) {
  Pipe input;
  StopSwitch stop;
  LineBatchReader reader(input.read_end.get(), kMaxLineBytes, &stop);
  std::vector<LineBatchReader::Piece> pieces;
  std::thread stopper([&] { stop.fire(); });
  EXPECT_EQ(reader.next(pieces), LineBatchReader::Result::kStopped);
  stopper.join();
}

// Readers of one switch on threads of their own, each waiting on a pipe
// that nobody writes to: firing must end every wait, whether the reader is
// already waiting or has not started yet, and every later read as well.
TEST(StopSwitchTest, FiringEndsEveryWaitNowAndLater) {
  struct Case {
    const char* name;
    int readers;
    bool fire_first;  // fire before any reader starts
  };
  const Case cases[] = {
      {"one reader, fired while it waits", 1, false},
      {"three readers, fired while they wait", 3, false},
      {"two readers, fired before they read", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopSwitch stop;
    if (c.fire_first) stop.fire();
    std::vector<Pipe> inputs(static_cast<size_t>(c.readers));
    std::vector<ReadResult> first(inputs.size()), second(inputs.size());
    std::atomic<int> started{0};
    std::vector<std::thread> readers;
    for (size_t i = 0; i < inputs.size(); ++i) {
      readers.emplace_back([&, i] {
        char buffer[64];
        size_t count = 0;
        started.fetch_add(1);
        const NativeHandle input = inputs[i].read_end.get();
        first[i] = read_some_or_stop(input, &stop, buffer, sizeof buffer, count);
        second[i] = read_some_or_stop(input, &stop, buffer, sizeof buffer, count);
      });
    }
    while (started.load() < c.readers) std::this_thread::yield();
    // Gives the readers time to get into their reads; firing earlier must
    // work as well, so no outcome depends on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.fire();
    for (std::thread& reader : readers) reader.join();
    for (size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_EQ(first[i], ReadResult::kStopped);
      EXPECT_EQ(second[i], ReadResult::kStopped);
    }
  }
}

// The interrupting signal arriving from elsewhere, without the switch being
// fired, is no reason to stop: the read goes on and returns the bytes.
TEST(StopSwitchTest, AStraySignalDoesNotStopAReader) {
  Pipe input;
  StopSwitch stop;
  std::atomic<bool> started{false};
  ReadResult result = ReadResult::kError;
  std::string got;
  std::thread reader([&] {
    char buffer[64];
    size_t count = 0;
    started.store(true);
    result = read_some_or_stop(input.read_end.get(), &stop, buffer, sizeof buffer, count);
    got.assign(buffer, count);
  });
  while (!started.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < 3; ++i) ::pthread_kill(reader.native_handle(), SIGURG);
  ASSERT_TRUE(write_all(input.write_end.get(), "still here").ok());
  reader.join();
  EXPECT_EQ(result, ReadResult::kData);
  EXPECT_EQ(got, "still here");
}

// Bytes and the end of the input still come through a switch never fired.
TEST(StopSwitchTest, ReadsDataAndEndWhileNotFired) {
  Pipe input;
  StopSwitch stop;
  char buffer[64];
  size_t count = 0;
  ASSERT_TRUE(write_all(input.write_end.get(), "abc").ok());
  EXPECT_EQ(read_some_or_stop(input.read_end.get(), &stop, buffer, sizeof buffer, count),
            ReadResult::kData);
  EXPECT_EQ(std::string(buffer, count), "abc");
  input.write_end.reset();
  EXPECT_EQ(read_some_or_stop(input.read_end.get(), &stop, buffer, sizeof buffer, count),
            ReadResult::kEnd);
}

TEST(LineWriterTest, WritesTextAndOneLineFeed) {
  Pipe pipe;
  LineWriter writer(pipe.write_end.get());
  for (std::string_view text : {"hello", "", "with\r inside", "caf\xC3\xA9"})
    ASSERT_TRUE(writer.write_line(text).ok());
  pipe.write_end.reset();
  const Outcome outcome = read_all(pipe.read_end.get());
  EXPECT_EQ(outcome.lines, (std::vector<std::string>{"hello", "", "with\r inside", "caf\xC3\xA9"}));
  EXPECT_EQ(outcome.last, Result::kEnd);
}

TEST(LineWriterTest, WritesManyLinesAtOnce) {
  Pipe pipe;
  LineWriter writer(pipe.write_end.get());
  ASSERT_TRUE(writer.write_lines("").ok());
  ASSERT_TRUE(writer.write_lines("one\ntwo\n").ok());
  ASSERT_TRUE(writer.write_line("three").ok());
  pipe.write_end.reset();
  const Outcome outcome = read_all(pipe.read_end.get());
  EXPECT_EQ(outcome.lines, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(LineWriterTest, LongLineSurvivesShortAndInterruptedWrites) {
  ignore_broken_pipe_signal();
  InterruptingSignal signal;
  std::string text(4 << 20, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  Pipe pipe;
  // Fill the pipe first, so that the writer blocks before writing anything.
  const std::string filler(static_cast<size_t>(::fcntl(pipe.write_end.get(), F_GETPIPE_SZ)), '-');
  write_fully(pipe.write_end.get(), filler);

  Status status = Status::success();
  std::atomic<pid_t> writer_tid{0};
  std::atomic<bool> done{false};
  std::thread writer_thread([&] {
    writer_tid = ::gettid();
    LineWriter writer(pipe.write_end.get());
    status = writer.write_line(text);
    pipe.write_end.reset();
    done = true;
  });
  while (writer_tid == 0) std::this_thread::yield();
  // Interrupted with nothing written yet, the writev fails with EINTR.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(interrupt_while_blocked(writer_thread, writer_tid));
  // Interrupted after part of the text went out, it returns a short count.
  const std::string expected = filler + text + "\n";
  std::string received;
  char chunk[16384];
  for (int reads = 0; received.size() <= expected.size(); ++reads) {
    if (!done && reads % 4 == 0) pthread_kill(writer_thread.native_handle(), SIGUSR1);
    const ssize_t n = ::read(pipe.read_end.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GE(n, 0);
    if (n == 0) break;
    received.append(chunk, static_cast<size_t>(n));
  }
  pipe.read_end.reset();  // frees a writer that wrote too much
  writer_thread.join();
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

TEST(LineWriterTest, ReportsTheSystemError) {
  ignore_broken_pipe_signal();
  Pipe pipe;
  pipe.read_end.reset();
  const Status broken = LineWriter(pipe.write_end.get()).write_line("x");
  EXPECT_EQ(broken.kind(), ErrorKind::kOs);
  EXPECT_EQ(broken.os_code(), EPIPE);
  // The text users see after "Error: " when the agent has gone.
  EXPECT_EQ(broken.message(), "Broken pipe (os error 32)");

  UniqueHandle read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(LineWriter(read_only.get()).write_line("x").os_code(), EBADF);
}

}  // namespace
}  // namespace kmi
