// What the program shows of text from outside: a control sequence in a
// path given on the command line is shown escaped in the launch line, the
// record's summary line and an Error: line, never sent raw to the terminal.

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace kmi
