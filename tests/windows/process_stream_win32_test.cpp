// The Windows halves of the platform layer's processes, pipes, streams and
// record files, against the real system: children started with CreateProcessW
// (the scripted child built for Windows), anonymous pipes, files.

#include <windows.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "platform/handle.hpp"
#include "platform/os.hpp"
#include "platform/stream.hpp"
#include "platform/trace_file.hpp"

namespace kmi {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kChild = KMI_SCRIPTED_CHILD_PATH;

struct ChildRun {
  std::string out;
  std::optional<ChildProcess::ExitStatus> exit;
};

ChildRun run_child(const std::vector<std::string>& args, std::string_view input = {}) {
  ChildProcess child;
  const Status started = ChildProcess::start(kChild, args, child);
  EXPECT_TRUE(started.ok()) << started.message();
  ChildRun run;
  if (!started.ok()) return run;
  {
    UniqueHandle in = child.take_stdin();
    EXPECT_TRUE(write_all(in.get(), input).ok());
  }
  UniqueHandle out = child.take_stdout();
  EXPECT_TRUE(read_to_end(out.get(), run.out, Clock::now() + std::chrono::seconds(60)));
  run.exit = child.wait();
  return run;
}

TEST(Win32ProcessTest, ArgumentsArriveExactlyAsGiven) {
  // The scripted child writes each out= argument as it received it, so the
  // output shows how the C runtime split our quoted command line.
  const std::vector<std::string> texts = {
      "plain", "two words", "", "tab\there", "a \"quoted\" word", "back\\slash",
      "trailing\\", "trailing two\\\\", "\\\"", "ends in space ", "caf\xC3\xA9 \xE2\x9C\x93",
  };
  std::vector<std::string> args;
  std::string expected;
  for (const std::string& text : texts) {
    args.push_back("out=" + text + "|");
    expected += text + "|";
  }
  const ChildRun run = run_child(args);
  EXPECT_EQ(run.out, expected);
  ASSERT_TRUE(run.exit);
  EXPECT_EQ(run.exit->code, 0);
}

TEST(Win32ProcessTest, InputAndOutputPassAsBinary) {
  constexpr char kBytes[] = "line one\nline two\r\n\x1A\x00 end";
  const std::string bytes(kBytes, sizeof kBytes - 1);  // with the NUL inside
  const ChildRun run = run_child({"echo"}, bytes);
  EXPECT_EQ(run.out, bytes);
}

TEST(Win32ProcessTest, ExitCodeAndKill) {
  const ChildRun exited = run_child({"exit=7"});
  ASSERT_TRUE(exited.exit);
  EXPECT_EQ(exited.exit->code, 7);

  ChildProcess child;
  ASSERT_TRUE(ChildProcess::start(kChild, {"echo"}, child).ok());
  EXPECT_GT(child.pid(), 0);
  EXPECT_FALSE(child.try_wait());  // waits for its input, which stays open
  child.kill();
  const auto killed = child.wait();
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->code, 1);
  EXPECT_EQ(child.pid(), -1);
}

TEST(Win32ProcessTest, MissingProgramsAndBadPaths) {
  struct Case {
    std::string program;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"kmi-no-such-program-here", ErrorKind::kNotFound},
      {"C:\\kmi\\no\\such\\program.exe", ErrorKind::kOs},
      {"", ErrorKind::kInvalidInput},
      {"C:\\kmi\\dir\\", ErrorKind::kInvalidInput},
      {"with\"quote", ErrorKind::kInvalidInput},
  };
  for (const Case& c : cases) {
    ChildProcess child;
    const Status status = ChildProcess::start(c.program, {}, child);
    EXPECT_EQ(status.kind(), c.kind) << c.program << ": " << status.message();
    EXPECT_EQ(child.pid(), -1);
  }
}

TEST(Win32ProcessTest, BareNameFoundThroughPathWithoutItsExtension) {
  // cmd.exe is in the system folder, which is on PATH; "cmd" finds it
  // through PATHEXT. "/c exit 3" ends it with status 3.
  ChildProcess child;
  const Status status = ChildProcess::start("cmd", {"/c", "exit", "3"}, child);
  ASSERT_TRUE(status.ok()) << status.message();
  const auto exit = child.wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 3);
}

TEST(Win32StreamTest, EndOfInputAndLostReader) {
  Pipe pipe;
  ASSERT_TRUE(open_pipe(pipe).ok());
  ASSERT_TRUE(write_all(pipe.write_end.get(), "abc", "\n").ok());
  pipe.write_end.reset();
  char buffer[16];
  size_t count = 0;
  ASSERT_TRUE(read_some(pipe.read_end.get(), buffer, sizeof buffer, count).ok());
  EXPECT_EQ(std::string(buffer, count), "abc\n");
  ASSERT_TRUE(read_some(pipe.read_end.get(), buffer, sizeof buffer, count).ok());
  EXPECT_EQ(count, 0u);  // the writer is gone: the end, not an error

  Pipe lost;
  ASSERT_TRUE(open_pipe(lost).ok());
  lost.read_end.reset();
  const Status status = write_all(lost.write_end.get(), "x");
  EXPECT_EQ(status.kind(), ErrorKind::kOs);
  // 232 or 109 on Windows; wine may say 233 (ERROR_PIPE_NOT_CONNECTED).
  EXPECT_TRUE(status.os_code() == ERROR_NO_DATA || status.os_code() == ERROR_BROKEN_PIPE ||
              status.os_code() == ERROR_PIPE_NOT_CONNECTED)
      << status.message();
}

TEST(Win32StreamTest, DeadlinesPassWithoutHanging) {
  Pipe pipe;
  ASSERT_TRUE(open_pipe(pipe).ok());
  std::string out;
  EXPECT_EQ(read_some_until(pipe.read_end.get(), out,
                            Clock::now() + std::chrono::milliseconds(50)),
            ReadResult::kTimedOut);
  // Nobody reads: the pipe fills, and the write gives up at its deadline.
  const std::string big(8 << 20, 'x');
  const Status status = write_all_until(pipe.write_end.get(), big,
                                        Clock::now() + std::chrono::milliseconds(200));
  EXPECT_EQ(status.kind(), ErrorKind::kTimedOut) << status.message();
  EXPECT_EQ(read_some_until(pipe.read_end.get(), out, Clock::now() + std::chrono::seconds(5)),
            ReadResult::kData);
  pipe.write_end.reset();
  out.clear();
  EXPECT_TRUE(read_to_end(pipe.read_end.get(), out, Clock::now() + std::chrono::seconds(30)));
}

TEST(Win32StreamTest, ReadOrStop) {
  Pipe data, stop;
  ASSERT_TRUE(open_pipe(data).ok());
  ASSERT_TRUE(open_pipe(stop).ok());
  char buffer[16];
  size_t count = 0;
  ASSERT_TRUE(write_all(data.write_end.get(), "hi").ok());
  EXPECT_EQ(read_some_or_stop(data.read_end.get(), stop.read_end.get(), buffer, sizeof buffer, count),
            ReadResult::kData);
  EXPECT_EQ(std::string(buffer, count), "hi");
  // Another thread ends the wait by closing the stop pipe's writer.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.write_end.reset();
  });
  EXPECT_EQ(read_some_or_stop(data.read_end.get(), stop.read_end.get(), buffer, sizeof buffer, count),
            ReadResult::kStopped);
  stopper.join();
  data.write_end.reset();
  EXPECT_EQ(read_some_or_stop(data.read_end.get(), kInvalidHandle, buffer, sizeof buffer, count),
            ReadResult::kEnd);
}

TEST(Win32TraceFileTest, CreateTruncatesAppendsAndReadsBack) {
  std::string dir;
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  ASSERT_TRUE(make_unique_directory(std::string(temp) + "kmi-trace-", dir).ok());
  const std::string path = dir + "\\record.jsonl";
  for (const std::string text : {"first run, longer than the second\n", "second\n"}) {
    std::unique_ptr<TraceOutput> output;
    ASSERT_TRUE(TraceOutput::create(path, output).ok());
    ASSERT_TRUE(output->append(text.substr(0, 3)).ok());
    ASSERT_TRUE(output->append(text.substr(3)).ok());
    std::unique_ptr<TraceInput> input;  // read while still open for writing
    ASSERT_TRUE(TraceInput::open(path, input).ok());
    std::string back;
    size_t count = 0;
    ASSERT_TRUE(input->read(back, 4096, count).ok());
    EXPECT_EQ(back, text);
    ASSERT_TRUE(input->read(back, 4096, count).ok());
    EXPECT_EQ(count, 0u);
  }
  std::unique_ptr<TraceInput> missing;
  const Status status = TraceInput::open(dir + "\\missing", missing);
  EXPECT_EQ(status.message().rfind(dir + "\\missing: ", 0), 0u) << status.message();
  DeleteFileA(path.c_str());
  RemoveDirectoryA(dir.c_str());
}

TEST(Win32OsTest, ProgramDisplayName) {
  struct Case {
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"C:\\tools\\kelmarion_mcp_inspector.exe", "kelmarion_mcp_inspector"},
      {"C:/tools/tool.EXE", "tool"},
      {"tool.Exe", "tool"},
      {"dir\\tool.exe.bak", "tool.exe.bak"},
      {"./tool", "tool"},
      {".exe", ".exe"},
  };
  for (const Case& c : cases) EXPECT_EQ(program_display_name(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace kmi
