// What the program shows of text from outside: a control sequence in a
// path given on the command line is shown escaped in the launch line, the
// record's summary line and an Error: line, never sent raw to the terminal.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/display_text.hpp"
#include "support/program_session.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace kmi {
namespace {

using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;
using testing::run_program;

const std::string kChild = testing::scripted_child_path();

RunOptions plain(std::string stdin_bytes = "") {
  RunOptions options;
  options.stdin_bytes = std::move(stdin_bytes);
  options.extra_env = {"NO_COLOR=1"};
  return options;
}

TEST(DisplayE2eTest, AnEscapeInATracePathIsShownEscaped) {
  TempDir dir;
  // The summary line names the record.
  const std::string trace = dir.file("a\x1b[2Jb\u202E.jsonl");
  const RunResult ran =
      run_program({"inspect", "--record", trace, kChild, "out=\x1b[2Jhi\u202E\n"}, plain());
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err.find('\x1b'), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find(dir.file("a\\u{1b}[2Jb\\u{202e}.jsonl") + ": 0 tool calls"),
            std::string::npos)
      << ran.err;
  // The launch line shows the child's arguments escaped; the relayed bytes
  // are the server's own.
  EXPECT_NE(ran.out.find("\"out=\\u{1b}[2Jhi\\u{202e}\\n\"]"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("\x1b[2Jhi\u202E\n"), std::string::npos) << ran.out;

  // An Error: line names the file, escaped.
  const std::string missing = dir.file("no\x1b[2J/trace.jsonl");
  const RunResult failed = run_program({"inspect", "--record", missing, kChild}, plain());
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(testing::is_os_error_line(
      failed.err, "Error: " + dir.file("no\\u{1b}[2J/trace.jsonl") + ": ", testing::kNoSuchFile,
      "\n"))
      << failed.err;
  const RunResult viewed = run_program({"view", missing}, plain());
  EXPECT_EQ(viewed.status, 1);
  EXPECT_EQ(viewed.err.find('\x1b'), std::string::npos) << viewed.err;
  EXPECT_NE(viewed.err.find("Error: " + dir.file("no\\u{1b}[2J/trace.jsonl") + ": "),
            std::string::npos)
      << viewed.err;
}

// Three tools: one whose name reads backwards after a bidi override, one in
// CJK, one with an emoji; a finding in a listing that names its tool.
const char kRecord[] =
    R"({"seq":1,"ts":"2026-12-15T17:05:12+00:00","dir":"to_server","kind":"request","id":1,"method":"tools/call","tool":"add\u202edda","bytes":2,"message":{}})" "\n"
    R"({"seq":2,"ts":"2026-12-15T17:05:12.1+00:00","dir":"to_server","kind":"request","id":2,"method":"tools/call","tool":"\u691c\u7d22","bytes":2,"message":{}})" "\n"
    R"({"seq":3,"ts":"2026-12-15T17:05:12.2+00:00","dir":"to_server","kind":"request","id":3,"method":"tools/call","tool":"chart\ud83d\udcca","bytes":2,"message":{}})" "\n"
    R"({"seq":4,"ts":"2026-12-15T17:05:12.3+00:00","dir":"to_agent","kind":"response","id":9,"method":"tools/list","findings":[{"rule":"listing.shadowed","where":"result.tools[1]","subject":"tool \"add\u202edda\"","excerpt":"tool \"add\" listed 2 times in one listing"}],"bytes":2,"message":{}})" "\n";

TEST(DisplayE2eTest, ViewShowsABidiToolNameEscapedAndAlignsWideNames) {
  TempDir dir;
  const std::string path = dir.file("trace.jsonl");
  {
    std::ofstream out(path, std::ios::binary);
    out << kRecord;
  }
  const RunResult r = run_program({"view", path}, plain());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("\u202E"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("listing.shadowed at result.tools[1] (tool \"add\\u{202e}dda\")"),
            std::string::npos)
      << r.out;
  // The TOOLS table: every row's CALLS column ends at the same column.
  const size_t table = r.out.find("TOOLS");
  ASSERT_NE(table, std::string::npos) << r.out;
  std::vector<size_t> ends;
  size_t line = r.out.find('\n', table) + 1;
  for (int row = 0; row < 4; ++row) {
    const size_t end = r.out.find('\n', line);
    const std::string text = r.out.substr(line, end - line);
    ends.push_back(display_width(text.substr(0, text.find("CALLS") != std::string::npos
                                                    ? text.find("CALLS") + 5
                                                    : text.find(" 1 ") + 2)));
    line = end + 1;
  }
  EXPECT_EQ(ends, std::vector<size_t>(4, ends[0])) << r.out;
  EXPECT_NE(r.out.find("add\\u{202e}dda"), std::string::npos) << r.out;

  // Piped, --follow prints one line per record, escaped the same way.
  testing::ProgramSession session({testing::program_path(), "view", "--follow", path});
  EXPECT_EQ(session.read_line(std::chrono::seconds(30)),
            "2026-12-15T17:05:12+00:00  to_server  request  tools/call  add\\u{202e}dda");
  session.kill();
}

}  // namespace
}  // namespace kmi
