#include "utf8.h"

#include <gtest/gtest.h>

namespace vel {
namespace {

TEST(Utf8, ValidatesWholeTextsAndPieces) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"SoundCloud \xC2\xB7 Public", true},
      {"\xF0\x9F\x8E\xB5", true},          // U+1F3B5
      {"\xC0\xAF", false},                 // overlong "/"
      {"\xED\xA0\x80", false},             // surrogate
      {"\xF4\x90\x80\x80", false},         // above U+10FFFF
      {"\xE2\x82", false},                 // cut short at the end
      {"\x80", false},                     // stray continuation byte
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    // Fed one byte at a time, the answer is the same.
    Utf8Validator v;
    for (char b : c.bytes) v.feed(std::string_view(&b, 1));
    EXPECT_EQ(v.finish(), c.valid) << c.bytes;
  }
}

// The two replacement rules side by side: they agree on well-formed text and on single bad bytes,
// and differ where an ill-formed sequence has a start that could have been well-formed.
TEST(Utf8, PerByteAndPerSubpartReplacement) {
  const std::string ufffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, per_byte, per_subpart;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"2025.04.30\n", "2025.04.30\n", "2025.04.30\n"},
      {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},
      {"a\xFF" "b", "a" + ufffd + "b", "a" + ufffd + "b"},
      {"VEL:\xFFtrack_invalid", "VEL:" + ufffd + "track_invalid", "VEL:" + ufffd + "track_invalid"},
      // A truncated sequence: each byte on its own, or one replacement for the whole start.
      {"\xE2\x82", ufffd + ufffd, ufffd},
      {"\xE2\x82" "20", ufffd + ufffd + "20", ufffd + "20"},
      {"\xF0\x9F\x8E", ufffd + ufffd + ufffd, ufffd},
      // Bytes that start nothing (an overlong slash): one replacement each under both rules.
      {"\xC0\xAF", ufffd + ufffd, ufffd + ufffd},
      // An encoded surrogate and a value above U+10FFFF end at their second byte.
      {"\xED\xA0\x80", ufffd + ufffd + ufffd, ufffd + ufffd + ufffd},
      {"\xF4\x90\x80\x80", ufffd + ufffd + ufffd + ufffd, ufffd + ufffd + ufffd + ufffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8_per_byte(c.in), c.per_byte) << c.in;
    EXPECT_EQ(lossy_utf8_per_subpart(c.in), c.per_subpart) << c.in;
    EXPECT_TRUE(is_valid_utf8(lossy_utf8_per_byte(c.in)));
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.per_byte);
  }
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
  for (char32_t cp : {U'\u0041', U'\u00E9', U'\u2028', U'\U0001F3B5'}) {
    std::string s;
    append_utf8(s, cp);
    size_t n;
    EXPECT_EQ(decode_utf8(s, n), cp);
    EXPECT_EQ(n, s.size());
  }
  std::string s;
  append_utf8(s, 0xD800);
  EXPECT_EQ(s, "\xEF\xBF\xBD");
  size_t n = 0;
  EXPECT_EQ(decode_utf8("\xE2\x82" "A", n), kReplacementChar);
  EXPECT_EQ(n, 1u);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceFromBothEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b \t\n", "a b"},
      {" \t\r\n2025.04.30\n\n", "2025.04.30"},
      {"\xC2\xA0song\xE3\x80\x80", "song"},
      {"\xC2\xA0\xE3\x80\x80" "20\xE2\x80\xA8", "20"},  // NBSP, U+3000, U+2028
      {" \xE2\x80\x83 ", ""},
      {"   ", ""},
      {"", ""},
      {"x\xC2\xA0y", "x\xC2\xA0y"},
      {"\xE2\x80\x8B" "20", "\xE2\x80\x8B" "20"},  // U+200B is no white space
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // an overlong space is no space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vel
