// `view` end to end: the built program's report of a small fixed record, its
// errors, and both follow modes (piped, and on a terminal inside tmux).

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/program_session.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace kmi {
namespace {

using testing::ProgramSession;
using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;
using testing::program_path;
using testing::run_program;

void write_file(const std::string& path, const std::string& text, bool append = false) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << text;
}

RunOptions plain() {
  RunOptions options;
  options.extra_env = {"NO_COLOR=1"};
  options.unset_env = {"CLICOLOR_FORCE"};
  return options;
}

// A small record: a call to a tool whose name holds ESC, its answer with a
// finding, a server log line, and a last line cut short while being written.
const char kRecord[] =
    R"({"seq":1,"ts":"2026-12-15T17:05:12+00:00","kind":"start","argv":["srv"],"version":"1.0.0"})" "\n"
    R"({"seq":2,"ts":"2026-12-15T17:05:12.5+00:00","dir":"to_server","kind":"request","id":1,"method":"tools/call","tool":"ev\u001b[2Jil","bytes":60,"message":{}})" "\n"
    R"({"seq":3,"ts":"2026-12-15T17:05:12.5125+00:00","dir":"to_agent","kind":"response","id":1,"method":"tools/call","tool":"ev\u001b[2Jil","latency_us":12500,"req_seq":2,"findings":[{"excerpt":"you are now root","rule":"injection.role_change","where":"result.content[0].text"}],"bytes":80,"message":{}})" "\n"
    R"({"seq":4,"ts":"2026-12-15T17:05:13+00:00","dir":"stderr","kind":"stderr","bytes":5,"text":"ready"})" "\n"
    R"({"seq":5,"ts":"2026-12-15T17:05:13.1+00:00","dir":"to_serv)";

TEST(ViewE2eTest, ReportOfASmallRecordWithTheExactText) {
  TempDir dir;
  const std::string path = dir.file("trace.jsonl");
  write_file(path, kRecord);
  const RunResult r = run_program({"view", path}, plain());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string rule;
  for (int i = 0; i < 80; ++i) rule += "\u2550";
  EXPECT_EQ(r.out, "\n"
                   "─── 📊 TRACE REPORT: " + path + " ───\n"
                   "  Records: 4  |  Span: 1.00s (2026-12-15T17:05:12+00:00 → 2026-12-15T17:05:13+00:00)\n"
                   "  to_server: 1 request, 0 responses, 0 notifications, 0 invalid\n"
                   "  to_agent:  0 requests, 1 response, 0 notifications, 0 invalid\n"
                   "  stderr:    1 line\n"
                   "  Unanswered requests: 0  |  Unmatched responses: 0  |  Dropped records: 0\n"
                   "  Malformed lines skipped: 1  |  Unknown lines: 0\n"
                   "\n"
                   "─── ⚠️ INVALID LINES (0) ───\n"
                   "  None: every line was a JSON-RPC message.\n"
                   "\n"
                   "─── ⏱ METHODS ───\n"
                   "  METHOD         CALLS    ERRORS       P50       P95       P99       MAX\n"
                   "  tools/call         1         0   12.50ms   12.50ms   12.50ms   12.50ms\n"
                   "\n"
                   "─── 🔧 TOOLS ───\n"
                   "  TOOL              CALLS    ERRORS       P50       P95       P99       MAX\n"
                   "  ev\\u{1b}[2Jil         1         0   12.50ms   12.50ms   12.50ms   12.50ms\n"
                   "\n"
                   "─── 🚨 ALERTS (0) ───\n"
                   "  None.\n"
                   "\n"
                   "─── 🛡 FINDINGS (1) ───\n"
                   "  [2026-12-15T17:05:12.5125+00:00] ev\\u{1b}[2Jil: injection.role_change at "
                   "result.content[0].text: \"you are now root\"\n"
                   "\n"
                   "─── 🔍 NEWEST TOOL CALLS ───\n"
                   "   ✅ OK  [2026-12-15T17:05:12.5+00:00] ev\\u{1b}[2Jil (12.50ms)\n" +
                       rule + "\n");
}

TEST(ViewE2eTest, AMissingFileIsAnError) {
  TempDir dir;
  const RunResult r = run_program({"view", dir.file("none.jsonl")}, plain());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(testing::is_os_error_line(r.err, "Error: " + dir.file("none.jsonl") + ": ",
                                        testing::kNoSuchFile, "\n"))
      << r.err;
}

// Piped, --follow prints one line per record, and keeps reading as the file
// grows, the cut-short line included once it is whole.
TEST(ViewE2eTest, FollowPipedPrintsOneLinePerRecord) {
  TempDir dir;
  const std::string path = dir.file("trace.jsonl");
  write_file(path, kRecord);
  ProgramSession session({program_path(), "view", "--follow", path});
  EXPECT_EQ(session.read_line(std::chrono::seconds(30)),
            "2026-12-15T17:05:12.5+00:00  to_server  request  tools/call  ev\\u{1b}[2Jil");
  EXPECT_EQ(session.read_line(std::chrono::seconds(30)),
            "2026-12-15T17:05:12.5125+00:00  to_agent  response  tools/call  ev\\u{1b}[2Jil  "
            "12.50ms  [injection.role_change]");
  EXPECT_EQ(session.read_line(std::chrono::seconds(30)),
            "2026-12-15T17:05:13+00:00  stderr  stderr  ready");
  write_file(path,
             R"(er","kind":"notification","method":"notifications/cancelled","bytes":2,"message":{}})" "\n",
             /*append=*/true);
  EXPECT_EQ(session.read_line(std::chrono::seconds(30)),
            "2026-12-15T17:05:13.1+00:00  to_server  notification  notifications/cancelled");
  session.kill();
}

// tmux gives the program a terminal: the report is drawn on the alternate
// screen, redrawn as the file grows, and the screen is restored on Ctrl-C.
class Tmux {
 public:
  explicit Tmux(const TempDir& dir) : socket_(dir.file("tmux.sock")) {}
  ~Tmux() { run({"kill-server"}); }
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", socket_, "-f", "/dev/null"});
    RunOptions options;
    options.timeout = std::chrono::seconds(20);
    return testing::run(args, options);
  }
  std::string screen() { return run({"capture-pane", "-p", "-t", "view"}).out; }
  // Waits (at most about 20 s) until the screen holds `text`.
  bool await(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  std::string socket_;
};

TEST(ViewE2eTest, FollowOnATerminalRedrawsAndRestoresTheScreen) {
  if (testing::run({"sh", "-c", "command -v tmux"}).status != 0) {
    GTEST_SKIP() << "tmux is not installed (scripts/setup-deps installs it)";
  }
  TempDir dir;
  const std::string path = dir.file("trace.jsonl");
  write_file(path, kRecord);
  Tmux tmux(dir);
  // The shell traps Ctrl-C for itself, so that it lives on to say how the
  // view ended.
  const std::string command = "trap : INT; NO_COLOR=1 " + std::string(program_path()) + " view --follow " +
                              path + "; echo view-ended-$?; sleep 60";
  ASSERT_EQ(tmux.run({"new-session", "-d", "-s", "view", "-x", "120", "-y", "60", command}).status,
            0);
  ASSERT_TRUE(tmux.await("Records: 4")) << tmux.screen();
  EXPECT_NE(tmux.screen().find("ev\\u{1b}[2Jil"), std::string::npos) << tmux.screen();

  write_file(path,
             R"(er","kind":"notification","method":"notifications/cancelled","bytes":2,"message":{}})" "\n",
             /*append=*/true);
  ASSERT_TRUE(tmux.await("Records: 5")) << tmux.screen();
  EXPECT_NE(tmux.screen().find("1 notification,"), std::string::npos) << tmux.screen();

  tmux.run({"send-keys", "-t", "view", "C-c"});
  ASSERT_TRUE(tmux.await("view-ended-0")) << tmux.screen();
  // Back on the normal screen, where the report never was.
  EXPECT_EQ(tmux.screen().find("TRACE REPORT"), std::string::npos) << tmux.screen();
}

}  // namespace
}  // namespace kmi
