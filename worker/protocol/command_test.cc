#include "protocol/command.h"

#include <gtest/gtest.h>

namespace mvw {
namespace {

TEST(DecodeCommand, ReadsEveryKeyIntoItsField) {
  const auto c = decodeCommand(
      R"({"engine":"tube","output":"usb","title":"T","artist":"A","track":"tr","preferred":"p",)"
      R"("duration_ms":215000,"cmd":"start","request":-7,"query":"q","refresh":true,"source":"auto",)"
      R"("quality":720,"card":3,"card_id":"c","volume":55,"position_ms":60000,"x":1,"y":2,"w":3,)"
      R"("h":4,"paused":true,"hidden":2})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Engine, "tube");
  EXPECT_EQ(c->Output, "usb");
  EXPECT_EQ(c->Title, "T");
  EXPECT_EQ(c->Artist, "A");
  EXPECT_EQ(c->Track, "tr");
  EXPECT_EQ(c->Preferred, "p");
  EXPECT_EQ(c->Duration, 215000);
  EXPECT_EQ(c->Cmd, "start");
  EXPECT_EQ(c->Request, -7);
  EXPECT_EQ(c->Query, "q");
  EXPECT_TRUE(c->Refresh);
  EXPECT_EQ(c->Source, "auto");
  EXPECT_EQ(c->Quality, 720);
  EXPECT_EQ(c->Card, 3);
  EXPECT_EQ(c->CardID, "c");
  EXPECT_EQ(c->Volume, 55);
  EXPECT_EQ(c->Position, 60000);
  EXPECT_EQ(c->X, 1);
  EXPECT_EQ(c->Y, 2);
  EXPECT_EQ(c->W, 3);
  EXPECT_EQ(c->H, 4);
  EXPECT_TRUE(c->Paused);
  EXPECT_EQ(c->Hidden, 2);
}

TEST(DecodeCommand, UndecodableLines) {
  const char* cases[] = {
      "",
      "   ",
      "not json",
      R"({"cmd":"stop"} {"cmd":"stop"})",
      R"({"cmd":"stop"}x)",
      "[]",
      R"("stop")",
      "42",
      "true",
      // Wrong types for known keys.
      R"({"cmd":"start","hidden":true})",
      R"({"cmd":"start","paused":1})",
      R"({"cmd":"stop","request":"5"})",
      R"({"cmd":"volume","volume":5.5})",
      R"({"cmd":"volume","volume":5.0})",
      R"({"cmd":"volume","volume":1e2})",
      R"({"cmd":"stop","request":9223372036854775808})",
      R"({"cmd":"stop","request":-9223372036854775809})",
      R"({"cmd":"stop","request":18446744073709551616})",
      R"({"cmd":5})",
      R"({"cmd":["stop"]})",
      R"({"cmd":{"a":1}})",
      R"({"cmd":"search","refresh":"true"})",
      R"({"cmd":"search","refresh":0})",
      R"({"cmd":"stop","request":1e400})",
      R"({"cmd":"stop","title":1e400})",
      R"({"cmd":"stop","n":1e400x})",
      R"({"cmd":"stop","n":--1})",
      // A wrong type counts even when a later repeat of the key is right.
      R"({"cmd":"stop","request":"1","request":2})",
      // A byte-order mark is not white space.
      "\xEF\xBB\xBF{\"cmd\":\"stop\"}",
      // Raw control characters inside a string.
      "{\"cmd\":\"st\x01op\"}",
      // Invalid UTF-8 outside a string stays invalid JSON.
      "{\"cmd\":\"stop\"}\xFF",
  };
  for (const char* line : cases) EXPECT_FALSE(decodeCommand(line)) << line;
  // A NUL byte is not white space: nothing may follow the one value, not even after a NUL.
  const std::string nul(1, '\0');
  const std::string withNul[] = {
      R"({"cmd":"stop","request":34})" + nul + R"({"anything)",
      R"({"cmd":"stop"})" + nul,
      nul + R"({"cmd":"stop"})",
  };
  for (const std::string& line : withNul) EXPECT_FALSE(decodeCommand(line)) << line;
}

TEST(DecodeCommand, LenientRules) {
  struct Case {
    std::string line;
    std::string cmd;
    int64_t request;
  } cases[] = {
      {"null", "", 0},
      {" \t null \r", "", 0},
      {"{}", "", 0},
      {R"({"CMD":"stop","REQUEST":9})", "stop", 9},
      {R"({"Cmd":"STOP","Request":3})", "STOP", 3},
      // The last repeat wins, also across letter case.
      {R"({"request":1,"Request":2,"REQUEST":3})", "", 3},
      {R"({"cmd":"a","cmd":"b"})", "b", 0},
      // null leaves a field unset, also after a value.
      {R"({"cmd":null,"request":null})", "", 0},
      {R"({"request":4,"request":null})", "", 4},
      // Unknown keys are ignored whatever they hold.
      {R"({"cmd":"stop","extra":{"deep":[1,2,{"x":null}]},"n":1.5e300,"b":true})", "stop", 0},
      // Numbers beyond a double's range are still numbers.
      {R"({"cmd":"stop","n":1e400,"m":-1e999,"big":1)" + std::string(400, '0') + "}", "stop", 0},
      // Integer limits and a negative zero.
      {R"({"request":9223372036854775807})", "", INT64_MAX},
      {R"({"request":-9223372036854775808})", "", INT64_MIN},
      {R"({"request":-0})", "", 0},
      // The Kelvin sign and the long s fold to "k" and "s".
      {"{\"cmd\":\"x\",\"\xC5\xBFOURCE\":\"y\",\"request\":1}", "x", 1},
  };
  for (const auto& c : cases) {
    const auto got = decodeCommand(c.line);
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(got->Cmd, c.cmd) << c.line;
    EXPECT_EQ(got->Request, c.request) << c.line;
  }
  const auto folded = decodeCommand("{\"trac\xE2\x84\xAA\":\"t\",\"\xC5\xBFource\":\"s\"}");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->Track, "t");
  EXPECT_EQ(folded->Source, "s");
}

TEST(DecodeCommand, InvalidTextReadsAsReplacementCharacters) {
  struct Case {
    std::string line, title;
  } cases[] = {
      {"{\"title\":\"a\xFF" "b\"}", "a\xEF\xBF\xBD" "b"},
      {"{\"title\":\"\xE2\x82\"}", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"({"title":"\ud800x"})", "\xEF\xBF\xBDx"},
      {R"({"title":"\udc00"})", "\xEF\xBF\xBD"},
      {R"({"title":"\ud800\u0041"})", "\xEF\xBF\xBD" "A"},
      {R"({"title":"\ud83c\udfb5"})", "\xF0\x9F\x8E\xB5"},
      {R"({"title":"a\\ud800"})", "a\\ud800"},
      {R"({"title":"\u003c\u00e9"})", "<\xC3\xA9"},
  };
  for (const auto& c : cases) {
    const auto got = decodeCommand(c.line);
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(got->Title, c.title) << c.line;
  }
}

TEST(DecodeCommand, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  std::string deep = R"({"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_FALSE(decodeCommand(deep));
  std::string fine = R"({"cmd":"stop","extra":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  const auto got = decodeCommand(fine);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Cmd, "stop");
}

}  // namespace
}  // namespace mvw
