// Reading a trace's lines: lines longer than the limit skipped without being
// held, and a followed file that is cut back or replaced read again from its
// beginning.

#include "trace/trace_line_reader.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace kmi {
namespace {

class TraceLineReaderTest : public ::testing::Test {
 protected:
  void write(const std::string& path, const std::string& text, bool append = false) {
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << text;
  }
  void open() { ASSERT_TRUE(TraceLineReader::open(path_, reader_).ok()); }
  // Reads what the file holds now, as whole lines and the heads of skipped
  // ones.
  void read() {
    bool got_any = false;
    ASSERT_TRUE(reader_->read_available(sink(), got_any).ok());
  }
  bool rewound() {
    bool rewound = false;
    EXPECT_TRUE(reader_->check_rewound(rewound).ok());
    return rewound;
  }
  TraceLineSink sink() {
    return {[this](const std::vector<std::string_view>& lines) {
              for (std::string_view line : lines) lines_.emplace_back(line);
            },
            [this](std::string_view head) { skipped_.emplace_back(head); }};
  }
  std::vector<std::string> take_lines() { return std::exchange(lines_, {}); }

  testing::TempDir dir_;
  std::string path_ = dir_.file("trace.jsonl");
  std::unique_ptr<TraceLineReader> reader_;
  std::vector<std::string> lines_;
  std::vector<std::string> skipped_;
};

TEST_F(TraceLineReaderTest, LinesOverTheLimitAreSkippedByTheirHead) {
  const std::string head = R"({"seq":9,"ts":"2026-12-16T10:00:00.000000000+00:00","run":"feedbeef","message":")";
  std::string text = "first\n";
  text += head + std::string(kMaxTraceLine + 1 - head.size(), 'x') + "\n";  // one byte over
  text += std::string(kMaxTraceLine, 'y') + "\n";                             // just within
  text += "last\n";
  text += std::string(kMaxTraceLine + 5, 'z');  // over, and never ended
  write(path_, text);
  open();
  read();
  reader_->finish(sink());
  const std::vector<std::string> lines = take_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "first");
  EXPECT_EQ(lines[1], std::string(kMaxTraceLine, 'y'));
  EXPECT_EQ(lines[2], "last");
  ASSERT_EQ(skipped_.size(), 2u);
  EXPECT_EQ(skipped_[0].size(), kSkippedLineHead);
  EXPECT_EQ(skipped_[0].substr(0, head.size()), head);
  EXPECT_EQ(skipped_[1], std::string(kSkippedLineHead, 'z'));
}

TEST_F(TraceLineReaderTest, AFollowedFileCutBackOrReplacedIsReadFromItsBeginning) {
  const std::string old_lines =
      R"({"seq":1,"ts":"2026-12-16T10:00:00.000000001+00:00","run":"1a2b3c4d","kind":"start"})" "\n"
      R"({"seq":2,"ts":"2026-12-16T10:00:00.000000002+00:00","run":"1a2b3c4d","kind":"gap","count":1})" "\n";
  // The same length as old_lines and more: read on from the old offset,
  // it would begin in the middle of a line.
  const std::string new_lines =
      R"({"seq":1,"ts":"2026-12-16T11:00:00.000000001+00:00","run":"5e6f7a8b","kind":"start"})" "\n"
      R"({"seq":2,"ts":"2026-12-16T11:00:00.000000002+00:00","run":"5e6f7a8b","kind":"gap","count":2})" "\n"
      R"({"seq":3,"ts":"2026-12-16T11:00:00.000000003+00:00","run":"5e6f7a8b","kind":"gap","count":3})" "\n";
  write(path_, old_lines);
  open();
  read();
  EXPECT_EQ(take_lines().size(), 2u);

  // Growing is no rewinding.
  EXPECT_FALSE(rewound());
  write(path_, "grown\n", /*append=*/true);
  EXPECT_FALSE(rewound());
  read();
  EXPECT_EQ(take_lines(), std::vector<std::string>{"grown"});

  struct Case {
    const char* what;
    std::function<void()> change;
  };
  std::vector<Case> cases = {
      {"cut and grown past where it was read", [&] { write(path_, new_lines); }},
      {"cut back", [&] { write(path_, "short\n"); }},
      {"moved away and another put in its place", [&] {
         write(dir_.file("next.jsonl"), old_lines + "grown\n");
         std::filesystem::rename(path_, dir_.file("old.jsonl"));
         std::filesystem::rename(dir_.file("next.jsonl"), path_);
       }},
  };
#ifndef _WIN32
  // Windows refuses to rename onto a file that is open, even one shared for
  // deletion: there a followed file can only be moved away first.
  cases.push_back({"replaced by a rename over it", [&] {
                     // The same bytes as the file it replaces.
                     write(dir_.file("next.jsonl"), old_lines + "grown\n");
                     std::filesystem::rename(dir_.file("next.jsonl"), path_);
                   }});
#endif
  for (const Case& c : cases) {
    c.change();
    EXPECT_TRUE(rewound()) << c.what;
    EXPECT_FALSE(rewound()) << c.what;
    read();
    std::ifstream in(path_, std::ios::binary);
    std::vector<std::string> expected;
    for (std::string line; std::getline(in, line);) expected.push_back(line);
    EXPECT_EQ(take_lines(), expected) << c.what;
  }

  // A file removed may come back: until then the one open is read on.
  std::filesystem::remove(path_);
  EXPECT_FALSE(rewound());
  write(path_, "again\n");
  EXPECT_TRUE(rewound());
  read();
  EXPECT_EQ(take_lines(), std::vector<std::string>{"again"});
}

}  // namespace
}  // namespace kmi
