#include "utf8.h"

#include <gtest/gtest.h>

namespace vel {
namespace {

TEST(Utf8, SanitizeReplacesEachInvalidByte) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // A truncated three-byte sequence: each byte is replaced on its own.
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Overlong slash and an encoded surrogate are invalid.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeUtf8(c.in), c.want) << c.in;
    EXPECT_TRUE(validUtf8(sanitizeUtf8(c.in)));
    EXPECT_EQ(validUtf8(c.in), c.in == c.want);
  }
}

TEST(Utf8, AppendRoundTrips) {
  for (char32_t cp : {U'\u0041', U'\u00E9', U'\u2028', U'\U0001F3B5'}) {
    std::string s;
    appendUtf8(s, cp);
    size_t n;
    EXPECT_EQ(decodeUtf8(s, n), cp);
    EXPECT_EQ(n, s.size());
  }
  std::string s;
  appendUtf8(s, 0xD800);
  EXPECT_EQ(s, "\xEF\xBF\xBD");
}

TEST(Utf8, TrimSpaceTakesUnicodeSpaceFromBothEnds) {
  EXPECT_EQ(trimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(trimSpace("\xC2\xA0song\xE3\x80\x80"), "song");
  EXPECT_EQ(trimSpace(" \xE2\x80\x83 "), "");
  EXPECT_EQ(trimSpace("x\xC2\xA0y"), "x\xC2\xA0y");
  EXPECT_EQ(trimSpace(""), "");
}

}  // namespace
}  // namespace vel
