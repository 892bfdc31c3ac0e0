// `view --html` end to end: the page of a trace to a file and to standard
// output, and the errors that must leave no page behind. What the page does
// in a browser is tested in tests/interop/view_html.test.mjs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/files.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace kmi {
namespace {

using testing::run_program;
using testing::RunResult;
using testing::TempDir;

// Runs `view --html` on a trace of one answered tool call and checks the page, the mode of its
// file and the failing runs. The tool's name is a closing script tag followed by an opening bold
// tag, which would break out of a script element if it reached the page unescaped. Each test
// writes this trace into a temporary directory of its own. Failed runs are expected to exit with
// 1, an incomplete command line with 2.
const char kRecord[] =
    R"({"seq":1,"ts":"2026-12-15T17:05:12+00:00","kind":"start","argv":["srv"],"version":"1.0.0"})"
    "\n"
    R"({"seq":2,"ts":"2026-12-15T17:05:12.5+00:00","dir":"to_server","kind":"request","id":1,"method":"tools/call","tool":"</script><b>x","bytes":60,"message":{"id":1}})"
    "\n"
    R"({"seq":3,"ts":"2026-12-15T17:05:12.5125+00:00","dir":"to_agent","kind":"response","id":1,"method":"tools/call","tool":"</script><b>x","latency_us":12500,"req_seq":2,"bytes":80,"message":{"id":1}})"
    "\n";

using testing::read_file;
using testing::write_file;

TEST(ViewHtmlE2eTest, WritesOnePageToAFileOrToStandardOutput) {
  TempDir dir;
  const std::string trace = dir.file("trace.jsonl");
  write_file(trace, kRecord);
  const std::string page = dir.file("page.html");
  const RunResult to_file = run_program({"view", "--html", page, trace});
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  const std::string html = read_file(page);
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>"));
  // Under this policy a browser runs only a script whose content matches the hash. The hash itself
  // is left out, as it changes with the script.
  EXPECT_NE(
      html.find("Content-Security-Policy\" content=\"default-src 'none'; script-src 'sha256-"),
      std::string::npos);
  EXPECT_NE(html.find("&lt;/script&gt;&lt;b&gt;x"), std::string::npos);
  // Finding the escaped name is not enough, since a raw copy could stand elsewhere in the page.
  EXPECT_EQ(html.find("<b>x"), std::string::npos);
  EXPECT_NE(html.find("12.50ms"), std::string::npos);  // the report's p50
  struct stat info {};
  ASSERT_EQ(stat(page.c_str(), &info), 0);
  // The mask drops the file type bits of st_mode; 0600 lets only the owner read and write.
  EXPECT_EQ(info.st_mode & 0777, 0600u);  // it holds what the trace holds

  const RunResult to_stdout = run_program({"view", "--html", "-", trace});
  EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
  // Both runs must give the same bytes, so nothing in the page may depend on the time or on where
  // it is written.
  EXPECT_EQ(to_stdout.out, html);
}

TEST(ViewHtmlE2eTest, ErrorsLeaveNoPageAndNeverTouchTheTrace) {
  TempDir dir;
  const std::string trace = dir.file("trace.jsonl");
  write_file(trace, kRecord);
  const std::string page = dir.file("page.html");

  const RunResult missing = run_program({"view", "--html", page, dir.file("absent.jsonl")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("Error: ")) << missing.err;
  // The page was never there before, so a stream that opens would mean the failed run had created
  // it.
  EXPECT_FALSE(std::ifstream(page).good());

  // The clash must be noticed before the output is opened for writing, as that could already empty
  // the trace.
  const RunResult same = run_program({"view", "--html", trace, trace});
  EXPECT_EQ(same.status, 1);
  EXPECT_NE(same.err.find("would overwrite the trace"), std::string::npos) << same.err;
  EXPECT_EQ(read_file(trace), kRecord);

  const RunResult follow = run_program({"view", "--follow", "--html", page, trace});
  EXPECT_EQ(follow.status, 1);
  EXPECT_NE(follow.err.find("cannot follow"), std::string::npos) << follow.err;
  // Uses the same page path as the first run, so it relies on no earlier run having left a page.
  EXPECT_FALSE(std::ifstream(page).good());

  // The option comes last so that no argument is left to be its value.
  const RunResult no_value = run_program({"view", trace, "--html"});
  EXPECT_EQ(no_value.status, 2);

  // Missing parent directories are an error; the program is not expected to create them.
  const RunResult unwritable =
      run_program({"view", "--html", dir.file("no/such/dir/page.html"), trace});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_TRUE(unwritable.err.starts_with("Error: ")) << unwritable.err;
}

}  // namespace
}  // namespace kmi
