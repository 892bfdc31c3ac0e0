// The quoted list form of the inspector's launch line.

#include "base/debug_list.hpp"

#include <gtest/gtest.h>

namespace kmi {
namespace {

TEST(DebugListTest, Lists) {
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({"server.py", "--port"}), R"(["server.py", "--port"])");
  EXPECT_EQ(debug_list({""}), R"([""])");
}

TEST(DebugListTest, Escapes) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir\file)", R"("C:\\dir\\file")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x1b[31mred", R"("\u{1b}[31mred")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"c1 \xC2\x80 \xC2\x9F", R"("c1 \u{80} \u{9f}")"},
      {"not c1: \xC2\xA0 é ⚡ 📊 '", "\"not c1: \xC2\xA0 é ⚡ 📊 '\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(debug_quoted(c.text), c.quoted) << c.quoted;
  }
}

}  // namespace
}  // namespace kmi
