// Starting children with pipes: finding the program, the errors of a failed
// start, what the child receives and that it holds only its own pipe ends.

#include "platform/child_process.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/os.hpp"
#include "support/temp_dir.hpp"

namespace kmi {
namespace {

const std::string kChild = KMI_SCRIPTED_CHILD_PATH;

// Everything readable from `fd` until its end, or until `timeout` passes
// (then `ended` is false).
std::string read_to_end(int fd, bool& ended,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  ended = false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      ended = true;
      return out;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
}

// Sets PATH for the life of the object.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

using testing::TempDir;

TEST(ChildProcessTest, FailedStarts) {
  TempDir dir;
  const std::filesystem::path plain = dir.path() / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Case {
    std::string program;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "program path has no file name"},
      {"kmi-no-such-program-anywhere", "program not found"},
      {"/nonexistent/kmi/server", "No such file or directory (os error 2)"},
      {plain.string(), "Permission denied (os error 13)"},
      {dir.path().string(), "Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    ChildProcess child;
    const Status status = ChildProcess::start(c.program, {}, child);
    EXPECT_FALSE(status.ok()) << c.program;
    EXPECT_EQ(status.message(), c.error) << c.program;
    EXPECT_EQ(child.pid(), -1);
  }
}

TEST(ChildProcessTest, BareNamesAreSearchedInPathForExecutableFiles) {
  TempDir first, second;
  // In the first directory the name is a plain file and, under another
  // name, a directory: neither can run, so the search goes on.
  std::ofstream(first.path() / "kmi-server") << "not a program\n";
  std::filesystem::create_directory(first.path() / "kmi-dir-server");
  std::filesystem::create_symlink(kChild, second.path() / "kmi-server");

  ScopedPath path(first.path().string() + ":" + second.path().string());
  ChildProcess child;
  ASSERT_TRUE(ChildProcess::start("kmi-server", {"out=found\n"}, child).ok());
  bool ended = false;
  UniqueFd out = child.take_stdout();
  EXPECT_EQ(read_to_end(out.get(), ended), "found\n");
  ASSERT_TRUE(ended);
  EXPECT_EQ(child.wait()->code, 0);

  ChildProcess missing;
  EXPECT_EQ(ChildProcess::start("kmi-dir-server", {}, missing).message(), "program not found");
  ScopedPath only_first(first.path().string());
  EXPECT_EQ(ChildProcess::start("kmi-server", {}, missing).message(), "program not found");
}

TEST(ChildProcessTest, ArgumentsArriveUnchangedWithoutAShell) {
  ChildProcess child;
  ASSERT_TRUE(ChildProcess::start("printf", {"%s|", "a b", "", "\"q\" $HOME * ; é"}, child).ok());
  UniqueFd out = child.take_stdout();
  bool ended = false;
  EXPECT_EQ(read_to_end(out.get(), ended), "a b||\"q\" $HOME * ; é|");
  EXPECT_EQ(child.wait()->code, 0);
}

TEST(ChildProcessTest, EachChildHoldsOnlyItsOwnPipeEnds) {
  ChildProcess first, second;
  ASSERT_TRUE(ChildProcess::start(kChild, {"echo"}, first).ok());
  ASSERT_TRUE(ChildProcess::start(kChild, {"echo"}, second).ok());
  UniqueFd first_in = first.take_stdin();
  UniqueFd first_out = first.take_stdout();
  ASSERT_EQ(write_all(first_in.get(), "ping\n"), 0);
  // Had the second child inherited the first one's input pipe, the first
  // would never see the end of its input, nor we the end of its output.
  first_in.reset();
  bool ended = false;
  EXPECT_EQ(read_to_end(first_out.get(), ended), "ping\n");
  EXPECT_TRUE(ended);
  EXPECT_EQ(first.wait()->code, 0);

  UniqueFd second_in = second.take_stdin();
  second_in.reset();
  EXPECT_EQ(second.wait()->code, 0);
}

TEST(ChildProcessTest, WaitReportsExitCodeOrSignal) {
  ChildProcess three;
  ASSERT_TRUE(ChildProcess::start(kChild, {"exit=3"}, three).ok());
  const auto status = three.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 3);
  EXPECT_FALSE(status->signal.has_value());
  EXPECT_FALSE(three.wait().has_value());  // already reaped

  ChildProcess killed;
  ASSERT_TRUE(ChildProcess::start(kChild, {"echo"}, killed).ok());
  ::kill(killed.pid(), SIGKILL);
  const auto ended = killed.wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_FALSE(ended->code.has_value());
}

TEST(ChildProcessTest, SigpipeIsBackAtItsDefaultInTheChild) {
  ignore_broken_pipe_signal();
  ChildProcess child;
  ASSERT_TRUE(ChildProcess::start(kChild, {"sigpipe"}, child).ok());
  UniqueFd out = child.take_stdout();
  bool ended = false;
  EXPECT_EQ(read_to_end(out.get(), ended), "sigpipe=default\n");
  child.wait();
  ::signal(SIGPIPE, SIG_DFL);
}

}  // namespace
}  // namespace kmi
