// The trace file of `inspect --record` end to end, as a user meets it: a
// burst kept whole, runs appending to one file (one after another, and two at
// once), paths that are refused before the server starts, a trace whose
// writes stall, signals during start-up, a server's grandchild holding its
// output, the server's standard error as it comes, a deleted trace, and the
// length of a line too long to hold. The built program runs with real pipes
// and the scripted child as its server. POSIX only (FIFOs, a pseudo-terminal,
// other users, signals by process id).

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "json/protocol.hpp"
#include "support/program_session.hpp"
#include "support/run_program.hpp"
#include "support/stalling_terminal.hpp"
#include "support/temp_dir.hpp"

namespace kmi {
namespace {

using testing::ProgramSession;
using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;
using testing::program_path;
using testing::run;
using testing::run_program;

const std::string kChild = testing::scripted_child_path();

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<JsonValue> records_of(const std::string& text) {
  std::vector<JsonValue> records;
  for (const std::string& line : testing::split_lines(text)) {
    std::optional<JsonValue> value = read_value(line);
    EXPECT_TRUE(value) << "not one whole record: " << line.substr(0, 200);
    if (value) records.push_back(std::move(*value));
  }
  return records;
}

// The records of each run in a trace, by run id, in the file's order.
std::map<std::string, std::vector<JsonValue>> runs_of(const std::vector<JsonValue>& records) {
  std::map<std::string, std::vector<JsonValue>> runs;
  for (const JsonValue& record : records) runs[record["run"].get<std::string>()].push_back(record);
  return runs;
}

RunOptions with_input(std::string stdin_bytes) {
  RunOptions options;
  options.stdin_bytes = std::move(stdin_bytes);
  options.extra_env = {"NO_COLOR=1"};
  return options;
}

// `count` tool calls, one per line, ids from `first`.
std::string tool_calls(int count, int first = 1) {
  std::string text;
  for (int i = first; i < first + count; ++i) {
    text += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
            R"(,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"/src/)" +
            std::to_string(i) + R"(.cpp"}}})" "\n";
  }
  return text;
}

// One run's records are whole: its start record first, seq from 1 without
// a hole, `lines` records of traffic, and every ts with nine digits.
void expect_whole_run(const std::vector<JsonValue>& run, size_t lines) {
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(run[0]["kind"], "start");
  EXPECT_EQ(run.size(), lines + 1);
  for (size_t i = 0; i < run.size(); ++i) {
    EXPECT_EQ(run[i]["seq"], i + 1);
    const std::string ts = run[i]["ts"];
    EXPECT_EQ(ts.size(), 35u) << ts;
    if (i > 0) {
      EXPECT_NE(run[i]["kind"], "gap");
    }
  }
}

// A burst read from a file: every line in both directions is kept, and a
// latency is the difference of its pair's time stamps.
TEST(RecordTraceE2eTest, ABurstIsKeptWhole) {
  TempDir dir;
  const std::string trace = dir.file("trace.jsonl");
  const int calls = 50000;
  const std::string input = tool_calls(calls);
  const RunResult r = run_program({"inspect", "--record", trace, kChild, "echo"}, with_input(input));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("0 dropped records"), std::string::npos) << r.err;
  const std::vector<JsonValue> records = records_of(read_file(trace));
  expect_whole_run(records, 2 * calls);
  // Each direction in order, each record its own line's (the writer and its
  // helper share such a burst).
  const std::vector<std::string> lines = testing::split_lines(input);
  size_t next[2] = {0, 0};
  for (size_t i = 1; i < records.size(); ++i) {
    const JsonValue& record = records[i];
    const size_t direction = record["dir"] == "to_server" ? 0 : 1;
    ASSERT_LT(next[direction], lines.size());
    const std::string& line = lines[next[direction]++];
    EXPECT_EQ(record["message"], JsonValue::parse(line)) << i;
    EXPECT_EQ(record["bytes"], line.size()) << i;
    EXPECT_EQ(record["tool"], "read_file") << i;
    EXPECT_EQ(record["kind"], "request") << i;
  }
  EXPECT_EQ(next[0], lines.size());
  EXPECT_EQ(next[1], lines.size());
}

// Each run appends: a restart keeps what the run before recorded, and both
// runs are whole.
TEST(RecordTraceE2eTest, ARestartAppends) {
  TempDir dir;
  const std::string trace = dir.file("trace.jsonl");
  for (int i = 0; i < 2; ++i) {
    const RunResult r = run_program({"inspect", "--record", trace, kChild, "echo"},
                                    with_input(tool_calls(10, 1 + 10 * i)));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const std::vector<JsonValue> records = records_of(read_file(trace));
  ASSERT_EQ(records.size(), 42u);
  const auto runs = runs_of(records);
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& [id, run] : runs) expect_whole_run(run, 20);
  // The first run's records all come before the second's.
  EXPECT_EQ(records[0]["run"], records[20]["run"]);
  EXPECT_EQ(records[21]["kind"], "start");
  struct stat info {};
  ASSERT_EQ(::stat(trace.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Two runs writing one trace at the same time: every line is one whole
// record, and each run is complete.
TEST(RecordTraceE2eTest, TwoRunsAtOnceAppendWholeLines) {
  TempDir dir;
  const std::string trace = dir.file("trace.jsonl");
  const int calls = 20000;
  RunResult results[2];
  std::thread runs[2];
  for (int i = 0; i < 2; ++i) {
    runs[i] = std::thread([&, i] {
      results[i] = run_program({"inspect", "--record", trace, kChild, "echo"},
                               with_input(tool_calls(calls, 1 + calls * i)));
    });
  }
  for (std::thread& thread : runs) thread.join();
  for (const RunResult& r : results) ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<JsonValue> records = records_of(read_file(trace));
  const auto by_run = runs_of(records);
  ASSERT_EQ(by_run.size(), 2u);
  for (const auto& [id, run] : by_run) {
    SCOPED_TRACE(id);
    expect_whole_run(run, 2 * calls);
  }
}

// Runs `program` as the user nobody (when this test runs as root); false
// when that is not possible here.
bool run_as_nobody(const std::vector<std::string>& argv) {
  if (::geteuid() != 0) {
    return run(argv).status == 0;
  }
  std::vector<std::string> as_nobody = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                        "--clear-groups"};
  as_nobody.insert(as_nobody.end(), argv.begin(), argv.end());
  try {
    return run(as_nobody).status == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// A symbolic link, a FIFO and a directory at the trace's or the pin file's
// path are refused before the server starts, saying why, and nothing at the
// path changes; opening never waits on the FIFO. The link is planted by
// another user in a sticky folder, as on /tmp.
TEST(RecordTraceE2eTest, LinksFifosAndDirectoriesAreRefusedBeforeTheServerStarts) {
  TempDir dir;
  const std::string shared = dir.file("shared");
  ASSERT_TRUE(std::filesystem::create_directory(shared));
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ::chmod(dir.path().c_str(), 0755);  // so that nobody can reach `shared`
  const std::string target = dir.file("precious.txt");
  {
    std::ofstream out(target);
    out << "precious\n";
  }
  ::chmod(target.c_str(), 0644);
  const std::string link = shared + "/trace.jsonl";
  if (!run_as_nobody({"ln", "-s", target, link})) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  }
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string folder = dir.file("folder");
  ASSERT_TRUE(std::filesystem::create_directory(folder));

  struct Case {
    std::string path;
    std::string why;
  };
  const Case cases[] = {
      {link, "is a symbolic link, which is not followed"},
      {fifo, "is a FIFO (named pipe), not a regular file"},
      {folder, "is a directory, not a regular file"},
  };
  const std::string started = dir.file("server-started");
  for (const bool pin : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + (pin ? " as the pin file" : " as the trace"));
      const std::string trace = dir.file("trace.jsonl");
      std::vector<std::string> args = {"inspect", "--record", pin ? trace : c.path};
      if (pin) args.insert(args.end(), {"--pin", c.path});
      args.insert(args.end(), {kChild, "record=" + started});
      RunOptions options = with_input("{}\n");
      options.timeout = std::chrono::seconds(30);
      const RunResult r = run_program(args, options);
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "Error: " + c.path + ": " + c.why + "\n");
      EXPECT_FALSE(std::filesystem::exists(started));
      std::filesystem::remove(trace);
    }
  }
  // Nothing changed at the paths or behind the link.
  EXPECT_EQ(read_file(target), "precious\n");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  ASSERT_EQ(::lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// Character devices stay usable as the trace.
TEST(RecordTraceE2eTest, TheNullDeviceIsATrace) {
  const RunResult r = run_program({"inspect", "--record", "/dev/null", kChild, "echo"},
                                  with_input(tool_calls(3)));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Recorded 6 messages to /dev/null"), std::string::npos) << r.err;
}

// Lines of `size` bytes through `inspect --record <terminal> echo`: the
// record stalls on the terminal nobody reads.
std::string big_lines(int count, size_t size) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    std::string line = R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":")";
    line += std::string(size - line.size() - 3, 'a' + i % 26);
    text += line + "\"}}\n";
  }
  return text;
}

// A trace whose writes stall (a terminal nobody reads stands in for a disk
// that stops taking writes): the relay goes on after about a second, the
// trace gets a gap record once it takes writes again, and the run ends.
TEST(RecordTraceE2eTest, AStalledTraceHoldsTheRelayOnlyForAboutASecond) {
  testing::StallingTerminal terminal;
  if (!terminal.ok()) GTEST_SKIP() << "no pseudo-terminal";
  testing::SessionOptions options;
  options.pipe_stderr = true;
  ProgramSession session({program_path(), "inspect", "--record", terminal.path(), kChild, "echo"},
                         options);
  // Every line comes back although nothing reads the trace; the longest
  // wait for one is the stall's bound and some (reported, not asserted).
  // Many more lines than the record's queue holds (1,024).
  const int lines = 5000;
  const std::string input = big_lines(lines, 1024);
  std::thread agent([&] { EXPECT_TRUE(session.write(input)); });
  std::chrono::steady_clock::duration longest{};
  auto last = std::chrono::steady_clock::now();
  int echoed = 0;
  while (echoed < lines) {
    const std::optional<std::string> line = session.read_line(std::chrono::seconds(60));
    ASSERT_TRUE(line);
    const auto now = std::chrono::steady_clock::now();
    longest = std::max(longest, now - last);
    last = now;
    if (line->rfind(R"({"jsonrpc")", 0) == 0) ++echoed;
  }
  agent.join();
  const auto longest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
  ::testing::Test::RecordProperty("longest_wait_ms", std::to_string(longest_ms));
  std::printf("longest wait for a relayed line while the trace stalled: %lld ms\n",
              static_cast<long long>(longest_ms));
  // The trace takes writes again: what was lost shows as a gap.
  terminal.start_draining();
  ASSERT_TRUE(session.write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n"));
  ASSERT_TRUE(session.read_line(std::chrono::seconds(60)));
  session.close_input();
  EXPECT_EQ(session.wait(), 0);
  const std::string err = session.read_error_rest();
  const std::vector<JsonValue> records = records_of(terminal.stop_draining());
  uint64_t kept = 0, lost = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i]["seq"], i + 1);
    if (records[i]["kind"] == "gap") lost += records[i]["count"].get<uint64_t>();
    if (records[i].contains("dir")) ++kept;
  }
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(kept + lost, 2u * lines + 2);
  EXPECT_NE(err.find(" " + std::to_string(lost) + " dropped records\n"), std::string::npos) << err;
}

// At the end a trace that still takes nothing gets 2 s; then the run ends
// with an error naming the records not written, and status 1.
TEST(RecordTraceE2eTest, AStalledTraceAtTheEndEndsTheRunWithAnError) {
  testing::StallingTerminal terminal;
  if (!terminal.ok()) GTEST_SKIP() << "no pseudo-terminal";
  RunOptions options = with_input(big_lines(20, 64 * 1024));
  options.timeout = std::chrono::seconds(60);
  const RunResult r =
      run_program({"inspect", "--record", terminal.path(), kChild, "echo"}, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: writing the record " + terminal.path() +
                       ": the file took too long; records "),
            std::string::npos)
      << r.err;
  size_t echoed = 0;
  for (const std::string& line : testing::split_lines(r.out)) echoed += line.rfind(R"({"jsonrpc")", 0) == 0;
  EXPECT_EQ(echoed, 20u);
  // A failing server's own status stands.
  const RunResult failing = run_program(
      {"inspect", "--record", terminal.path(), kChild, "echo", "exit=7"}, options);
  EXPECT_EQ(failing.status, 7);
}

// A termination signal at any moment of start-up ends the run promptly,
// with the signal's status or by the signal itself.
TEST(RecordTraceE2eTest, SignalsDuringStartUpEndTheRun) {
  TempDir dir;
  for (const int delay_ms : {0, 1, 2, 4, 8, 16, 50}) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE("signal " + std::to_string(signal) + " after " + std::to_string(delay_ms) + " ms");
      testing::SessionOptions options;
      options.pipe_stderr = true;  // the summary line, when the run got that far
      ProgramSession session({program_path(), "inspect", "--record", dir.file("trace.jsonl"),
                              "--pin", dir.file("tools.pin"), kChild, "sleep=60000"},
                             options);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      ASSERT_EQ(::kill(session.pid(), signal), 0);
      const int status = session.wait(std::chrono::seconds(30));
      EXPECT_TRUE(status == 128 + signal || status == -1) << status;
      EXPECT_FALSE(session.running());
    }
  }
}

// A server that exits and leaves a process behind holding its output: the
// run ends about a second later with the server's status, without waiting
// for the process to let go.
TEST(RecordTraceE2eTest, AGrandchildHoldingTheServersOutputCannotHoldTheRun) {
  TempDir dir;
  for (const bool record : {false, true}) {
    SCOPED_TRACE(record ? "with a record" : "without a record");
    std::vector<std::string> args = {"inspect"};
    if (record) args.insert(args.end(), {"--record", dir.file("trace.jsonl")});
    // Without a record the server's standard error is this test's own,
    // which the process left behind must not hold.
    args.insert(args.end(), {"sh", "--", "-c",
                             record ? "echo before; (sleep 6; echo late; echo late >&2) & exit 5"
                                    : "echo before; (sleep 6; echo late) 2>/dev/null & exit 5"});
    RunOptions options = with_input("");
    const RunResult r = run_program(args, options);
    EXPECT_EQ(r.status, 5) << r.err;
    // (The launch line shows the command, "late" included.)
    const size_t relayed = r.out.find("\nbefore\n");
    ASSERT_NE(relayed, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("late", relayed), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("late"), std::string::npos) << r.err;
  }
}

// With a record, the server's standard error reaches ours as it is read, a
// line not yet ended included; the record still gets whole lines.
TEST(RecordTraceE2eTest, StandardErrorPassesAsItArrives) {
  TempDir dir;
  const std::string trace = dir.file("trace.jsonl");
  testing::SessionOptions options;
  options.pipe_stderr = true;
  ProgramSession session({program_path(), "inspect", "--record", trace, kChild,
                          "err=progress 50%", "line", "err= done\nnext\r\nlast"},
                         options);
  std::string err;
  // The child waits for a line before it ends the first one.
  ASSERT_TRUE(session.read_error_until(err, "progress 50%", std::chrono::seconds(30))) << err;
  ASSERT_TRUE(session.write("\n"));
  session.close_input();
  EXPECT_EQ(session.wait(), 0);
  err += session.read_error_rest();
  EXPECT_EQ(err.rfind("progress 50% done\nnext\r\nlast  [*] Recorded", 0), 0u) << err;
  std::vector<std::string> texts;
  for (const JsonValue& record : records_of(read_file(trace))) {
    if (record["kind"] == "stderr") texts.push_back(record["text"]);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"progress 50% done", "next", "last"}));
}

// A trace deleted during the run is reported as such, not as recorded.
TEST(RecordTraceE2eTest, ADeletedTraceIsReportedNotCounted) {
  TempDir dir;
  const std::string trace = dir.file("trace.jsonl");
  testing::SessionOptions options;
  options.pipe_stderr = true;
  ProgramSession session({program_path(), "inspect", "--record", trace, kChild, "line", "echo"},
                         options);
  ASSERT_TRUE(session.write(tool_calls(1)));
  for (int i = 0; i < 3000 && !std::filesystem::exists(trace); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::remove(trace));
  ASSERT_TRUE(session.write(tool_calls(2, 2)));
  session.close_input();
  EXPECT_EQ(session.wait(), 0);
  const std::string err = session.read_error_rest();
  EXPECT_EQ(err, "  [*] Recorded nothing to " + trace +
                     ": the file was deleted during the run (5 messages lost)\n");
}

// A line longer than the relay holds (17 MB) is recorded cut, with its
// whole length in "bytes".
TEST(RecordTraceE2eTest, ALineTooLongToHoldHasItsRealLength) {
  TempDir dir;
  const std::string trace = dir.file("trace.jsonl");
  const size_t size = 17'000'000;
  std::string line = R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":")";
  line += std::string(size - line.size() - 3, 'x') + "\"}}";
  const RunResult r =
      run_program({"inspect", "--record", trace, kChild, "echo"}, with_input(line + "\n"));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<JsonValue> records = records_of(read_file(trace));
  ASSERT_EQ(records.size(), 3u);
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(records[i]["bytes"], size) << i;
    EXPECT_EQ(records[i]["kind"], "invalid");
  }
}

}  // namespace
}  // namespace kmi
