// Starting children with pipes: finding the program, the errors of a failed
// start, what the child receives (arguments, environment, streams) and that
// it holds only its own pipe ends; waiting, polling and killing.

#include "platform/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/os.hpp"
#include "platform/stream.hpp"
#include "support/temp_dir.hpp"

namespace kmi {
namespace {

const std::string kChild = KMI_SCRIPTED_CHILD_PATH;

using Clock = std::chrono::steady_clock;

// Everything readable from `handle` until its end, or until 30 s pass (then
// `ended` is false).
std::string read_all(const UniqueHandle& handle, bool& ended) {
  std::string out;
  ended = read_to_end(handle.get(), out, Clock::now() + std::chrono::seconds(30));
  return out;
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

// Sets one environment variable for the life of the object.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    ::setenv(name, value, 1);
  }
  ~ScopedEnvironment() { ::unsetenv(name_); }

 private:
  const char* name_;
};

using testing::TempDir;

TEST(ChildProcessTest, FailedStarts) {
  TempDir dir;
  const std::filesystem::path plain = dir.path() / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Case {
    std::string program;
    ErrorKind kind;
    int os_code;
  };
  const std::vector<Case> cases = {
      {"", ErrorKind::kInvalidInput, 0},
      {"kmi-no-such-program-anywhere", ErrorKind::kNotFound, 0},
      {"/nonexistent/kmi/server", ErrorKind::kOs, ENOENT},
      {plain.string(), ErrorKind::kOs, EACCES},
      {dir.path().string(), ErrorKind::kOs, EACCES},
  };
  for (const Case& c : cases) {
    // Both ways of starting a child report the same errors.
    for (const bool die_with_parent : {false, true}) {
      ChildProcess child;
      ChildOptions options;
      options.die_with_parent = die_with_parent;
      const Status status = ChildProcess::start(c.program, {}, child, options);
      EXPECT_EQ(status.kind(), c.kind) << c.program << " die_with_parent=" << die_with_parent;
      EXPECT_EQ(status.os_code(), c.os_code) << c.program << " die_with_parent=" << die_with_parent;
      EXPECT_EQ(child.pid(), -1);
    }
  }
  // The two texts that are the program's own, printed after "Error: ".
  ChildProcess child;
  EXPECT_EQ(ChildProcess::start("", {}, child).message(), "program path has no file name");
  EXPECT_EQ(ChildProcess::start("kmi-no-such-program-anywhere", {}, child).message(),
            "program not found");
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
  UniqueHandle out = child.take_stdout();
  EXPECT_EQ(read_all(out, ended), "found\n");
  ASSERT_TRUE(ended);
  EXPECT_EQ(child.wait()->code, 0);

  ChildProcess missing;
  EXPECT_EQ(ChildProcess::start("kmi-dir-server", {}, missing).kind(), ErrorKind::kNotFound);
  ScopedPath only_first(first.path().string());
  EXPECT_EQ(ChildProcess::start("kmi-server", {}, missing).kind(), ErrorKind::kNotFound);
}

TEST(ChildProcessTest, ArgumentsArriveUnchangedWithoutAShell) {
  ChildProcess child;
  ASSERT_TRUE(ChildProcess::start("printf", {"%s|", "a b", "", "\"q\" $HOME * ; é"}, child).ok());
  UniqueHandle out = child.take_stdout();
  bool ended = false;
  EXPECT_EQ(read_all(out, ended), "a b||\"q\" $HOME * ; é|");
  EXPECT_EQ(child.wait()->code, 0);
}

TEST(ChildProcessTest, EachChildHoldsOnlyItsOwnPipeEnds) {
  ChildProcess first, second;
  ASSERT_TRUE(ChildProcess::start(kChild, {"echo"}, first).ok());
  ASSERT_TRUE(ChildProcess::start(kChild, {"echo"}, second).ok());
  UniqueHandle first_in = first.take_stdin();
  UniqueHandle first_out = first.take_stdout();
  ASSERT_TRUE(write_all(first_in.get(), "ping\n").ok());
  // Had the second child inherited the first one's input pipe, the first
  // would never see the end of its input, nor we the end of its output.
  first_in.reset();
  bool ended = false;
  EXPECT_EQ(read_all(first_out, ended), "ping\n");
  EXPECT_TRUE(ended);
  EXPECT_EQ(first.wait()->code, 0);

  UniqueHandle second_in = second.take_stdin();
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

  // A child blocked on its open input runs on: polling does not reap it.
  ChildProcess killed;
  ASSERT_TRUE(ChildProcess::start(kChild, {"echo"}, killed).ok());
  EXPECT_FALSE(killed.try_wait().has_value());
  EXPECT_GT(killed.pid(), 0);
  killed.kill();
  const auto ended = killed.wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_FALSE(ended->code.has_value());

  // Polled until it has exited, try_wait reaps it once.
  ChildProcess polled;
  ASSERT_TRUE(ChildProcess::start(kChild, {"exit=4"}, polled).ok());
  std::optional<ChildProcess::ExitStatus> polled_status;
  for (int i = 0; i < 6000 && !polled_status; ++i) {
    polled_status = polled.try_wait();
    if (!polled_status) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(polled_status.has_value());
  EXPECT_EQ(polled_status->code, 4);
  EXPECT_EQ(polled.pid(), -1);
}

TEST(ChildProcessTest, StandardErrorIsInheritedOrPiped) {
  ChildProcess piped;
  ChildOptions options;
  options.pipe_stderr = true;
  ASSERT_TRUE(ChildProcess::start(kChild, {"out=to out\n", "err=to err\n"}, piped, options).ok());
  UniqueHandle out = piped.take_stdout();
  UniqueHandle err = piped.take_stderr();
  bool ended = false;
  EXPECT_EQ(read_all(out, ended), "to out\n");
  EXPECT_EQ(read_all(err, ended), "to err\n");
  EXPECT_TRUE(ended);
  EXPECT_EQ(piped.wait()->code, 0);

  ChildProcess inherited;
  ASSERT_TRUE(ChildProcess::start(kChild, {}, inherited).ok());
  EXPECT_FALSE(inherited.take_stderr().valid());
}

// A child bound to die with its parent ends when the thread that started it
// ends; it runs like any other child until then.
TEST(ChildProcessTest, ChildThatDiesWithTheThreadThatStartedIt) {
  ChildProcess child;
  ChildOptions options;
  options.die_with_parent = true;
  options.pipe_stderr = true;
  std::thread starter([&] {
    // It would wait for the end of its input, which never comes.
    ASSERT_TRUE(ChildProcess::start(kChild, {"drain"}, child, options).ok());
  });
  starter.join();
  bool ended = false;
  const std::optional<ChildProcess::ExitStatus> status = child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);

  // Started from a thread that stays, it keeps running and sees its input.
  ChildProcess lasting;
  ASSERT_TRUE(ChildProcess::start(kChild, {"echo", "sigpipe"}, lasting, options).ok());
  UniqueHandle in = lasting.take_stdin();
  ASSERT_TRUE(write_all(in.get(), "hello\n").ok());
  in.reset();
  UniqueHandle lasting_out = lasting.take_stdout();
  UniqueHandle lasting_err = lasting.take_stderr();
  EXPECT_EQ(read_all(lasting_out, ended), "hello\nsigpipe=default\n");
  EXPECT_EQ(lasting.wait()->code, 0);
}

TEST(ChildProcessTest, OutputCanGoToAHandleOfTheCaller) {
  // A pipe nobody reads: the child's first write fails, and with SIGPIPE at
  // its default that ends it.
  Pipe unread;
  ASSERT_TRUE(open_pipe(unread).ok());
  unread.read_end.reset();
  ChildOptions options;
  options.stdout_target = unread.write_end.get();
  ChildProcess child;
  ASSERT_TRUE(ChildProcess::start(kChild, {"out=lost\n"}, child, options).ok());
  unread.write_end.reset();
  EXPECT_FALSE(child.take_stdout().valid());
  EXPECT_EQ(child.wait()->signal, SIGPIPE);
}

TEST(ChildProcessTest, EnvironmentEntriesAreSetAndRemoved) {
  ScopedEnvironment kept("KMI_TEST_KEPT", "kept");
  ScopedEnvironment replaced("KMI_TEST_REPLACED", "old");
  ScopedEnvironment removed("KMI_TEST_REMOVED", "gone");
  ChildOptions options;
  options.set_env = {"KMI_TEST_REPLACED=new", "KMI_TEST_ADDED=added"};
  options.unset_env = {"KMI_TEST_REMOVED"};
  ChildProcess child;
  ASSERT_TRUE(ChildProcess::start("env", {}, child, options).ok());
  UniqueHandle out = child.take_stdout();
  bool ended = false;
  const std::string environment = "\n" + read_all(out, ended);
  EXPECT_EQ(child.wait()->code, 0);
  for (const char* present : {"\nKMI_TEST_KEPT=kept\n", "\nKMI_TEST_REPLACED=new\n",
                              "\nKMI_TEST_ADDED=added\n"})
    EXPECT_NE(environment.find(present), std::string::npos) << present;
  for (const char* absent : {"KMI_TEST_REPLACED=old", "KMI_TEST_REMOVED"})
    EXPECT_EQ(environment.find(absent), std::string::npos) << absent;
}

TEST(ChildProcessTest, SigpipeIsBackAtItsDefaultInTheChild) {
  ignore_broken_pipe_signal();
  ChildProcess child;
  ASSERT_TRUE(ChildProcess::start(kChild, {"sigpipe"}, child).ok());
  UniqueHandle out = child.take_stdout();
  bool ended = false;
  EXPECT_EQ(read_all(out, ended), "sigpipe=default\n");
  child.wait();
  ::signal(SIGPIPE, SIG_DFL);
}

}  // namespace
}  // namespace kmi
