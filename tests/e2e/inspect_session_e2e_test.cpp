// How an `inspect` session ends, end to end: the built program between this
// test acting as the agent and the scripted child acting as the server. Each
// case checks the program's exit status and that the child, found by its
// process id, is gone: the server never outlives the inspector.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "support/program_session.hpp"
#include "support/run_program.hpp"

namespace kmi {
namespace {

using testing::ProgramSession;
using testing::program_path;

const std::string kChild = testing::scripted_child_path();

// Starts `inspect` over the scripted child, which first writes its process
// id; reads past the header up to that line and returns the id.
int start_and_read_child_pid(ProgramSession& session) {
  for (;;) {
    const std::optional<std::string> line = session.read_line();
    if (!line) return -1;
    if (line->rfind("pid=", 0) == 0) return std::stoi(line->substr(4));
  }
}

std::vector<std::string> inspect_words(const std::vector<std::string>& steps) {
  std::vector<std::string> words = {program_path(), "inspect", kChild, "pid"};
  words.insert(words.end(), steps.begin(), steps.end());
  return words;
}

TEST(InspectSessionE2eTest, HowASessionEnds) {
  enum class Action { kNothing, kCloseInput, kCloseOutput, kSignal };
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // the child's, after it wrote its pid
    Action action;
    int signal;         // for kSignal
    int status;         // the program's exit status; -1: a signal ended it
    std::string rest;   // what the agent reads after the pid line (unless the output was closed)
  };
  const std::vector<Case> cases = {
      {"the server exits: its output is drained and its code is the run's, though the agent "
       "still writes",
       {"out=bye\n", "exit=3"}, Action::kNothing, 0, 3, "bye\n"},
      {"a signal ends the server: 128 + its number",
       {"raise=9"}, Action::kNothing, 0, 128 + SIGKILL, ""},
      {"the agent closes its input: the server sees the end and the run ends with it",
       {"drain", "out=done\n"}, Action::kCloseInput, 0, 0, "done\n"},
      {"the agent stops reading: the server is stopped",
       {"flood"}, Action::kCloseOutput, 0, 128 + SIGPIPE, ""},
      {"SIGTERM is passed on", {"drain"}, Action::kSignal, SIGTERM, 128 + SIGTERM, ""},
      {"SIGINT stops the server too", {"drain"}, Action::kSignal, SIGINT, 128 + SIGINT, ""},
      {"SIGHUP stops the server too", {"drain"}, Action::kSignal, SIGHUP, 128 + SIGHUP, ""},
      {"a server that ignores SIGTERM is killed after the grace period",
       {"ignore-term", "drain"}, Action::kSignal, SIGTERM, 128 + SIGTERM, ""},
      {"the inspector killed outright takes the server with it",
       {"drain"}, Action::kSignal, SIGKILL, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramSession session(inspect_words(c.steps), {"NO_COLOR=1"});
    const int child = start_and_read_child_pid(session);
    ASSERT_GT(child, 0);
    switch (c.action) {
      case Action::kNothing: break;
      case Action::kCloseInput: session.close_input(); break;
      case Action::kCloseOutput: session.close_output(); break;
      case Action::kSignal: ::kill(session.pid(), c.signal); break;
    }
    if (c.action != Action::kCloseOutput) {
      EXPECT_EQ(session.read_rest(), c.rest);
    }
    EXPECT_EQ(session.wait(), c.status);
    EXPECT_TRUE(process_exited_within(child, 10000)) << "the server outlived the inspector";
  }
}

// Neither relay judges the bytes it passes: a line that is not UTF-8 goes
// through unchanged in both directions, and the session goes on.
TEST(InspectSessionE2eTest, InvalidUtf8PassesBothWays) {
  ProgramSession session(inspect_words({"echo"}), {"NO_COLOR=1"});
  ASSERT_GT(start_and_read_child_pid(session), 0);
  const std::string bad = "bad \xff\xfe line";
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","arguments":{"p":")" +
      std::string("\xc3\x28") + R"("}}})";
  ASSERT_TRUE(session.write("first\n" + bad + "\n" + call + "\nafter\n"));
  EXPECT_EQ(session.read_line(), "first");
  EXPECT_EQ(session.read_line(), bad);
  EXPECT_EQ(session.read_line(), call);
  EXPECT_EQ(session.read_line(), "after");
  session.close_input();
  EXPECT_EQ(session.read_rest(), "");
  EXPECT_EQ(session.wait(), 0);
}

// Each line is passed on as soon as its read returns: an agent that waits for
// every answer before it sends the next gets each one at once.
TEST(InspectSessionE2eTest, APeerThatWaitsForEachAnswerGetsItAtOnce) {
  ProgramSession session(inspect_words({"echo"}), {"NO_COLOR=1"});
  ASSERT_GT(start_and_read_child_pid(session), 0);
  for (int i = 0; i < 50; ++i) {
    const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + "}";
    ASSERT_TRUE(session.write(line + "\n"));
    // Far below any wait for more input, far above a loaded machine's delay.
    EXPECT_EQ(session.read_line(std::chrono::milliseconds(20000)), line);
  }
  // A half line stays held until its end comes.
  ASSERT_TRUE(session.write("half"));
  ASSERT_TRUE(session.write(" line\r\n"));
  EXPECT_EQ(session.read_line(), "half line");
  session.close_input();
  EXPECT_EQ(session.wait(), 0);
}

// A line longer than the ceiling is passed on whole, in pieces as it comes.
TEST(InspectSessionE2eTest, OverLongLinePassesWhole) {
  ProgramSession session(inspect_words({"echo"}), {"NO_COLOR=1"});
  ASSERT_GT(start_and_read_child_pid(session), 0);
  std::string huge = R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x","arguments":{"p":")";
  huge.append(17u << 20, 'a');
  huge += "\r\"}}}";  // a carriage return inside the text stays
  std::string received;
  std::thread writer([&] {
    session.write(huge + "\r\nnext\n");
    session.close_input();
  });
  received = session.read_rest();
  writer.join();
  EXPECT_EQ(received.size(), huge.size() + 6);
  EXPECT_TRUE(received == huge + "\nnext\n");
  EXPECT_EQ(session.wait(), 0);
}

}  // namespace
}  // namespace kmi
