// Texts already in the compact writer's form: what read_writer_form takes is
// exactly what the writer writes of the value read from it, and what it
// refuses is a text the writer would write otherwise.

#include "json/writer_form.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/protocol.hpp"

namespace kmi {
namespace {

TEST(WriterFormTest, TakesOnlyTheWritersOwnText) {
  const struct {
    std::string text;
    bool taken;
  } cases[] = {
      {R"({})", true},
      {R"({"a":1,"b":[true,false,null,"x",{}],"c":{"d":-12}})", true},
      {R"({"a":"line\nfeed \"quoted\" back\\slash \b\f\r\t \u0001\u001f"})", true},
      {R"({"z":"é","é":"日本 ✓"})", true},     // keys in byte order: é after z
      {R"({"é":1,"z":2})", false},
      {R"({"n":123456789012345678})", true},
      {R"({"b":1,"a":2})", false},                 // members out of order
      {R"({"a":1,"a":2})", false},                 // a key twice
      {R"({"a": 1})", false},                      // white space
      {R"({"a":"\u000a"})", false},                // the writer writes \n
      {R"({"a":"\u00e9"})", false},                // the writer writes é
      {R"({"a":"\u001F"})", false},                // upper-case digits
      {R"({"a":"\/"})", false},                    // the writer writes /
      {R"({"a\u0062":1})", false},                 // an escaped key
      {R"({"a":1.5})", false},                     // a fraction
      {R"({"a":1e3})", false},                     // an exponent
      {R"({"a":-0})", false},                      // read as a float
      {R"({"a":01})", false},                      // not JSON
      {R"({"a":1234567890123456789})", false},     // 19 digits
      {"{\"a\":\"\xC3\"}", false},                 // UTF-8 cut short
      {"{\"a\":\"\xED\xA0\x80\"}", false},         // a surrogate
      {"{\"a\":\"tab\there\"}", false},            // a raw control byte
      {R"({"a":1})" " ", false},                   // text after the object
      {R"([1])", false},                           // not an object
      {R"({"a":tru})", false},
  };
  std::vector<FormMember> members;
  for (const auto& c : cases) {
    EXPECT_EQ(read_writer_form(c.text, members), c.taken) << c.text;
    if (c.taken) EXPECT_EQ(write_compact(*read_value(c.text)), c.text) << c.text;
  }
  // Nesting: within the limit, and one deeper.
  const auto nested = [](int depth) {
    std::string text = "{\"a\":";
    for (int i = 1; i < depth - 1; ++i) text += "[";
    text += "{}";
    for (int i = 1; i < depth - 1; ++i) text += "]";
    return text + "}";
  };
  EXPECT_TRUE(read_writer_form(nested(kMaxJsonDepth), members));
  EXPECT_FALSE(read_writer_form(nested(kMaxJsonDepth + 1), members));
}

TEST(WriterFormTest, MembersOfTwoLevelsAreFoundByTheirParent) {
  const std::string text =
      R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"x"}],"isError":true},"z":{"a":{"b":1}}})";
  std::vector<FormMember> members;
  ASSERT_TRUE(read_writer_form(text, members));
  const FormMember* id = form_member(members, 0, "id");
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->value, "7");
  const FormMember* result = form_member(members, 0, "result");
  ASSERT_NE(result, nullptr);
  const uint32_t parent = static_cast<uint32_t>(result - members.data()) + 1;
  const FormMember* flag = form_member(members, parent, "isError");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->value, "true");
  EXPECT_EQ(form_member(members, 0, "isError"), nullptr);
  EXPECT_EQ(form_member(members, parent, "text"), nullptr);  // three levels down
  EXPECT_EQ(compact_value_end(text, text.find("{\"content\"")), text.find(",\"z\""));
}

}  // namespace
}  // namespace kmi
