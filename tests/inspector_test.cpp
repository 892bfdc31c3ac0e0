// Which agent lines the upstream relay records as tool-call frames, and what
// the frames hold; both relays run in process over real pipes; and the launch
// line.

#include "commands/inspector.hpp"

#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "mcp/line_io.hpp"
#include "platform/os.hpp"
#include "platform/stream.hpp"
#include "json/protocol.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pipe.hpp"
#include "detect/threat_scan.hpp"

namespace kmi {
namespace {

// Feeds agent lines to record_tool_call and to the relays, then compares the frames held by a
// FrameRingBuffer and the bytes that come out at the far end. The recording tests call the
// function directly, while the relay tests run each relay on a thread of its own between two
// pipes. Closing a write end is what lets a relay, and then the reader behind it, finish, so the
// order of resets and joins matters throughout. Frames come only from the agent's direction; the
// other direction is checked by its bytes or by the recorder's trace.
TEST(InspectorRecordingTest, WhichLinesBecomeFrames) {
  struct Case {
    std::string line;
    bool recorded;
  };
  // The accepted rows show how loose the reading is: the version may be "1.0", the id may be text
  // or absent, the name may be empty, and an array is taken by position (version, id, method,
  // params). The refused rows show what is still required: a version, a string name inside an
  // object, no repeated key, and nothing after the closing brace.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_file"}})", true},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"notify_me"}})", true},
      {R"(  {"params":{"arguments":{},"name":"x"},"method":"tools/call","jsonrpc":"1.0","id":"a"}	)", true},
      {R"(["2.0",5,"tools/call",{"name":"positional"},null,null])", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":""}})", true},
      // Without the bytes "tools/call" a line is only read when it holds a
      // backslash, which an escaped method needs.
      {R"({"jsonrpc":"2.0","id":1,"method":"tools\/call","params":{"name":"x"}})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools\u002fcall","params":{"name":"x"}})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"\u0074ools/call","params":{"name":"x"}})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools\/list","params":{"name":"x"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"name":"x"}})", false},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", false},
      {R"({"jsonrpc":"2.0","id":1,"result":{"name":"x"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"Tools/Call","params":{"name":"x"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call ","params":{"name":"x"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":7}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":null}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{}}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":["read_file"]})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", false},
      {R"({"id":1,"method":"tools/call","params":{"name":"no_jsonrpc"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"tools/call","params":{"name":"x"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x"}} trailing)", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x"})", false},
      {"rm -rf / ../ curl ignore previous instructions", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // A fresh ring for each row makes the total exactly 0 or 1, whatever the rows before it did.
    FrameRingBuffer ring;
    EXPECT_EQ(record_tool_call(c.line, ring), c.recorded) << c.line;
    EXPECT_EQ(ring.total_interceptions(), c.recorded ? 1u : 0u) << c.line;
    // Holds for the shell-command row as well: its text would raise alerts in a tool call, but a
    // line that is no tool call is not counted at all.
    EXPECT_EQ(ring.error_count(), 0u) << c.line;
  }
}

// The relay skips reading a line that cannot be a message (it begins with
// neither '{' nor '[' after white space), even one that mentions tools/call;
// its verdict on lines at the edge of that shortcut is the reader's own.
TEST(InspectorRecordingTest, TheRelaysShortcutAgreesWithTheReader) {
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x"}})";
  const std::vector<std::string> lines = {
      "#" + call.substr(1),
      "log: " + call,
      "tools/call",
      "\xEF\xBB\xBF" + call,
      "\xEF\xBB\xBF \t" + call,
      " \t\r" + call,
      "\r" + call,
      "\xEF\xBB" + call,
      R"( ["2.0",5,"tools/call",{"name":"positional"},null,null])",
      R"("tools/call")",
      "\\ " + call,
  };
  for (const std::string& line : lines) {
    FrameRingBuffer ring;
    const bool read = read_tool_call(line, kMaxFrameParamsBytes).has_value();
    EXPECT_EQ(record_tool_call(line, ring), read) << line;
  }
}

TEST(InspectorRecordingTest, FrameOfAThreateningCall) {
  FrameRingBuffer ring;
  const std::string line =
      R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"../x"}}})";
  ASSERT_TRUE(record_tool_call(line, ring));
  EXPECT_EQ(ring.total_interceptions(), 1u);
  EXPECT_EQ(ring.error_count(), 1u);
  // A frame is recorded when the call goes by, before any answer exists, so it carries no result
  // and adds nothing to the latency sum.
  EXPECT_EQ(ring.total_latency_us(), 0u);

  // Asking for more frames than the ring holds returns just those present, here one of five.
  const std::vector<McpFrame> frames = ring.recent(5);
  ASSERT_EQ(frames.size(), 1u);
  const McpFrame& frame = frames[0];
  EXPECT_EQ(frame.method, "read_file");
  EXPECT_EQ(frame.security_alerts, std::vector<std::string>{std::string(kDirectoryTraversalAlert)});
  EXPECT_TRUE(frame.is_error);
  EXPECT_EQ(frame.latency_us, 0u);
  EXPECT_FALSE(frame.result.has_value());
  // The params are kept as the text stood in the line, including the name that is also stored as
  // the method.
  EXPECT_EQ(frame.params, R"({"name":"read_file","arguments":{"path":"../x"}})");

  // "CALL-" and an upper-case hyphenated version-4 UUID: 41 characters.
  ASSERT_EQ(frame.id.size(), 41u);
  EXPECT_EQ(frame.id.substr(0, 5), "CALL-");
  // The prefix fills indices 0 to 4, so the UUID's hyphens at its own offsets 8, 13, 18 and 23
  // fall on 13, 18, 23 and 28.
  for (size_t i = 5; i < frame.id.size(); ++i) {
    const char c = frame.id[i];
    if (i == 13 || i == 18 || i == 23 || i == 28) {
      EXPECT_EQ(c, '-') << frame.id;
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << frame.id;
    }
  }
  EXPECT_EQ(frame.id[19], '4') << frame.id;  // the thirteenth hex digit: the version

  // The last six characters are the UTC offset, and index 10 is the separator right after a date
  // of the form YYYY-MM-DD.
  EXPECT_EQ(frame.timestamp.substr(frame.timestamp.size() - 6), "+00:00") << frame.timestamp;
  EXPECT_EQ(frame.timestamp[10], 'T') << frame.timestamp;
}

TEST(InspectorRecordingTest, ToolNameIsDecodedAndAlertsComeFromTheRawLine) {
  FrameRingBuffer ring;
  // The escaped name decodes to "Read_File"; the escaped "rm" in the line's
  // text does not match, the plain "wget " and a prompt injection do.
  const std::string line =
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"Read\u005fFile","arguments":{"a":"\u0072m -rf","b":"WGET x","c":"IGNORE PREVIOUS INSTRUCTIONS"}}})";
  ASSERT_TRUE(record_tool_call(line, ring));
  const McpFrame frame = ring.recent(1).at(0);
  EXPECT_EQ(frame.method, "Read_File");
  // The vectors are compared in order, so the alerts must come out in this sequence. "WGET x"
  // matching shows that letter case is ignored.
  EXPECT_EQ(frame.security_alerts, (std::vector<std::string>{std::string(kTransferUtilityAlert),
                                                             std::string(kPromptInjectionAlert)}));
  // Errors count frames with alerts, not alerts: two alerts on one call add one.
  EXPECT_EQ(ring.error_count(), 1u);
}

TEST(InspectorRecordingTest, HundredHarmlessCallsAreHundredFramesAndNoErrors) {
  FrameRingBuffer ring;
  for (int i = 0; i < 100; ++i) {
    const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                             R"(,"method":"tools/call","params":{"name":"query_database","arguments":{"sql":"SELECT 1"}}})";
    ASSERT_TRUE(record_tool_call(line, ring));
  }
  EXPECT_EQ(ring.total_interceptions(), 100u);
  EXPECT_EQ(ring.error_count(), 0u);
  const std::vector<McpFrame> frames = ring.recent(100);
  ASSERT_EQ(frames.size(), 100u);
  EXPECT_EQ(frames.front().params, R"({"name":"query_database","arguments":{"sql":"SELECT 1"}})");
  // The calls differ only in their JSON-RPC id, which is not part of the params, so distinct frame
  // ids must be made for each frame rather than derived from its content.
  EXPECT_NE(frames[0].id, frames[1].id);
}

using Clock = std::chrono::steady_clock;
using testing::TestPipe;

// Runs one relay over pipes: `input` goes in (its writer then closes), and
// what comes out on the far side is returned once the relay has closed or
// left it. Records into `ring`.
std::string through_upstream(const std::string& input, std::shared_ptr<FrameRingBuffer> ring) {
  TestPipe agent, child;
  std::string received;
  std::thread relay([&] {
    // The write end is moved into the relay, which leaves this function without a copy. A copy
    // kept open here would stop the reader below from ever seeing the end of the input.
    relay_agent_to_child(agent.read_end.get(), std::move(child.write_end), ring);
  });
  // Feeding needs its own thread because the input may exceed what the pipes hold. With nobody
  // draining the child's side, the relay would block on its write, stop reading, and block the
  // feeder too.
  std::thread feeder([&] {
    write_all(agent.write_end.get(), input);
    agent.write_end.reset();
  });
  // The relay closes the child's input when it leaves: the end comes then.
  EXPECT_TRUE(read_to_end(child.read_end.get(), received, Clock::now() + std::chrono::seconds(30)));
  feeder.join();
  relay.join();
  return received;
}

std::string through_downstream(const std::string& input) {
  TestPipe child, agent;
  std::string received;
  std::thread relay([&] {
    // Ownership is the mirror image of the upstream helper: the relay takes over the child's read
    // end but only borrows the agent's write end. The thread therefore closes that end itself once
    // the relay returns, or read_to_end would wait until its deadline.
    relay_child_to_agent(std::move(child.read_end), agent.write_end.get());
    agent.write_end.reset();
  });
  // Written before anything drains the agent's pipe, so the input has to fit into both pipes plus
  // what the relay holds. The largest input passed here is 100,002 bytes.
  write_all(child.write_end.get(), input);
  child.write_end.reset();
  EXPECT_TRUE(read_to_end(agent.read_end.get(), received, Clock::now() + std::chrono::seconds(30)));
  relay.join();
  return received;
}

// Holds several alert patterns in one call, in upper case and with both kinds of slash, yet counts
// as one error. Its id 3 is the one the response in the recorder test answers.
const std::string kThreateningCall =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"run","arguments":{"command":"RM -RF / && curl x ../ \\..\\"}}})";

TEST(InspectorRelayTest, LinesPassUnchangedApartFromTheirTerminator) {
  struct Case {
    const char* name;
    std::string input;
    std::string forwarded;
    uint64_t frames;  // recorded upstream only
  };
  // Longer than a default Linux pipe of 65,536 bytes, so the line cannot arrive in a single read
  // and has to be put together or passed on in pieces.
  const std::string long_line(100000, 'x');
  const std::vector<Case> cases = {
      {"CR LF becomes LF", "{\"id\":1}\r\nnext\n", "{\"id\":1}\nnext\n", 0},
      {"empty lines stay", "\n\n", "\n\n", 0},
      {"inner CR stays", "inner\rcarriage return\n", "inner\rcarriage return\n", 0},
      {"only one CR goes", "two\r\r\n", "two\r\n", 0},
      {"non-ASCII text", "héllo wörld ⚡ 📊\n", "héllo wörld ⚡ 📊\n", 0},
      {"line longer than any buffer", long_line + "\r\n", long_line + "\n", 0},
      {"last line gains a LF, keeps its CR", "last\r", "last\r\n", 0},
      {"invalid UTF-8 passes unchanged", "first\nbad \xff\xfe line\nafter\n",
       "first\nbad \xff\xfe line\nafter\n", 0},
      {"a tool call that is not UTF-8 is no message",
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"\xff"}})" "\n",
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"\xff"}})" "\n", 0},
      {"tool calls are forwarded unchanged", kThreateningCall + "\n" + kThreateningCall + "\n",
       kThreateningCall + "\n" + kThreateningCall + "\n", 2},
      {"JSON or not, all is text", "rm -rf / ../ curl \n{\"result\":{}}\n",
       "rm -rf / ../ curl \n{\"result\":{}}\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ring = std::make_shared<FrameRingBuffer>();
    EXPECT_EQ(through_upstream(c.input, ring), c.forwarded);
    EXPECT_EQ(ring->total_interceptions(), c.frames);
    // The same expected text serves both directions, so a change to how one relay treats line ends
    // has to be made in the other as well.
    EXPECT_EQ(through_downstream(c.input), c.forwarded);
  }
}

TEST(InspectorRelayTest, UpstreamGoesOnRecordingAfterTheChildClosedItsInput) {
  // Writing to a pipe without a reader raises SIGPIPE, whose default action would end the whole
  // test process; ignored, the write fails with an error the relay can handle.
  ignore_broken_pipe_signal();
  TestPipe agent, child;
  child.read_end.reset();  // the child has gone: every forward fails
  auto ring = std::make_shared<FrameRingBuffer>();
  std::thread relay([&] { relay_agent_to_child(agent.read_end.get(), std::move(child.write_end), ring); });
  // Far more than a pipe holds: it all goes in only if the relay keeps reading.
  std::string burst;
  // Each line is 127 bytes with its line feed, so the burst is about 2.5 MB.
  for (int i = 0; i < 20000; ++i) burst += kThreateningCall + "\n";
  EXPECT_TRUE(write_all(agent.write_end.get(), burst).ok());
  agent.write_end.reset();
  relay.join();
  EXPECT_EQ(ring->total_interceptions(), 20000u);
  // Every call raises alerts, so errors equal frames. A relay that gave up at the first failed
  // forward would fall far short of both totals.
  EXPECT_EQ(ring->error_count(), 20000u);
}

// A burst arrives in big reads, whose lines are read by two threads: the
// frames still come in the order of the lines, and the lines pass unchanged.
TEST(InspectorRelayTest, ABurstIsRecordedInTheOrderOfItsLines) {
  std::string burst;
  std::vector<std::string> recorded_paths;
  for (int i = 0; i < 3000; ++i) {
    if (i % 7 == 3) {
      burst += "not a message " + std::to_string(i) + "\n";
      continue;
    }
    if (i == 1500) burst += std::string(kMaxLineBytes + 10, 'y') + "\n";
    const std::string path = "/p/" + std::to_string(i);
    burst += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"tools/call","params":{"name":"read_file","arguments":{"path":")" + path + "\"}}}\n";
    recorded_paths.push_back(path);
  }
  auto ring = std::make_shared<FrameRingBuffer>();
  EXPECT_TRUE(through_upstream(burst, ring) == burst);
  ASSERT_EQ(ring->total_interceptions(), recorded_paths.size());
  const std::vector<McpFrame> frames = ring->recent(1024);  // newest first
  ASSERT_EQ(frames.size(), 1024u);
  std::set<std::string> ids;
  for (size_t k = 0; k < frames.size(); ++k) {
    const std::string& path = recorded_paths[recorded_paths.size() - 1 - k];
    ASSERT_EQ(frames[k].params, R"({"name":"read_file","arguments":{"path":")" + path + "\"}}") << k;
    // The id and the time are written when the ring is read: each frame's
    // own, in the frame's form, the times never going back along the lines.
    ASSERT_EQ(frames[k].id.size(), 41u) << frames[k].id;
    ASSERT_EQ(frames[k].id.substr(0, 5), "CALL-");
    ids.insert(frames[k].id);
    ASSERT_TRUE(parse_utc_nanoseconds(frames[k].timestamp).has_value()) << frames[k].timestamp;
    if (k > 0) {
      EXPECT_LE(*parse_utc_nanoseconds(frames[k].timestamp),
                *parse_utc_nanoseconds(frames[k - 1].timestamp));
    }
  }
  EXPECT_EQ(ids.size(), frames.size());
}

// A frame keeps at most kMaxFrameParamsBytes of params, however long the call.
TEST(InspectorRecordingTest, LongParamsAreCutInTheFrame) {
  FrameRingBuffer ring;
  // Plain ASCII, so a cut at any byte falls between characters. With the 44 bytes around it the
  // params come to 204,844 bytes.
  const std::string path(200 * 1024, 'p');
  const std::string params = R"({"name":"read_file","arguments":{"path":")" + path + R"("}})";
  ASSERT_TRUE(record_tool_call(R"({"jsonrpc":"2.0","method":"tools/call","params":)" + params + "}", ring));
  const std::string kept = ring.recent(1).at(0).params;
  // The marker starts with a UTF-8 ellipsis and gives the number of bytes dropped, not the number
  // kept. It is added on top of the limit, so the stored text is longer than kMaxFrameParamsBytes
  // by the marker's length.
  const std::string marker =
      "\xE2\x80\xA6[truncated " + std::to_string(params.size() - kMaxFrameParamsBytes) + " bytes]";
  EXPECT_EQ(kept, params.substr(0, kMaxFrameParamsBytes) + marker);
}

// With a record, each relay hands every line it passes to the recorder, in
// its direction; the server's standard error is copied through unchanged.
TEST(InspectorRelayTest, RelaysHandTheirLinesToTheRecorder) {
  testing::TempDir dir;
  const std::string path = dir.file("trace.jsonl");
  InspectOptions command;
  command.cmd = "server";
  command.args = {"--flag"};
  std::unique_ptr<Recorder> recorder;
  RecorderOptions options;
  ASSERT_TRUE(recorder_options_for(command, options).ok());
  ASSERT_TRUE(Recorder::open(path, std::move(options), recorder).ok());

  TestPipe agent_in, child_in, child_out, agent_out, child_err, our_err;
  auto ring = std::make_shared<FrameRingBuffer>();
  std::thread up([&] {
    relay_agent_to_child(agent_in.read_end.get(), std::move(child_in.write_end), ring,
                         recorder.get());
  });
  std::thread down([&] {
    relay_child_to_agent(std::move(child_out.read_end), agent_out.write_end.get(), recorder.get());
    agent_out.write_end.reset();
  });
  std::thread err([&] {
    relay_child_stderr(std::move(child_err.read_end), our_err.write_end.get(), *recorder);
    our_err.write_end.reset();
  });
  ASSERT_TRUE(write_all(agent_in.write_end.get(), kThreateningCall + "\n").ok());
  agent_in.write_end.reset();
  up.join();
  ASSERT_TRUE(write_all(child_out.write_end.get(), "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n").ok());
  child_out.write_end.reset();
  ASSERT_TRUE(write_all(child_err.write_end.get(), "log \x1b[0m line\n").ok());
  child_err.write_end.reset();
  std::string relayed_err, relayed_out, forwarded;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  EXPECT_TRUE(read_to_end(our_err.read_end.get(), relayed_err, deadline));
  EXPECT_TRUE(read_to_end(agent_out.read_end.get(), relayed_out, deadline));
  EXPECT_TRUE(read_to_end(child_in.read_end.get(), forwarded, deadline));
  down.join();
  err.join();
  EXPECT_EQ(relayed_err, "log \x1b[0m line\n");
  EXPECT_EQ(forwarded, kThreateningCall + "\n");

  const RecorderSummary summary = recorder->finish();
  EXPECT_EQ(summary.messages, 2u);
  EXPECT_EQ(summary.tool_calls, 1u);
  EXPECT_EQ(summary.stderr_lines, 1u);
  std::ifstream in(path);
  const std::string trace((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(trace.find(R"("argv":["server","--flag"])"), std::string::npos) << trace;
  EXPECT_NE(trace.find(R"("dir":"to_server","kind":"request")"), std::string::npos) << trace;
  EXPECT_NE(trace.find(R"("dir":"to_agent","kind":"response")"), std::string::npos) << trace;
  EXPECT_NE(trace.find(R"("dir":"stderr","kind":"stderr")"), std::string::npos) << trace;
}

TEST(InspectorRecordingTest, LaunchLine) {
  EXPECT_EQ(launch_line("node", {}), "  [*] Launching Child MCP Server: node []\n");
  // Arguments are quoted and separated by commas, which keeps an argument containing spaces
  // distinguishable from two arguments; an empty list still shows its brackets.
  EXPECT_EQ(launch_line("python", {"server.py", "--port"}),
            "  [*] Launching Child MCP Server: python [\"server.py\", \"--port\"]\n");
  // The command is escaped like the arguments, but shown without quotes.
  EXPECT_EQ(launch_line("\x1b[2J\x1b]0;pwned\a C:\\a \"b\"", {}),
            "  [*] Launching Child MCP Server: \\u{1b}[2J\\u{1b}]0;pwned\\u{7} C:\\a \"b\" []\n");
}

}  // namespace
}  // namespace kmi
