#include "utf8.h"

#include <gtest/gtest.h>

using namespace vel::soundcloud;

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

TEST(Utf8, LossyDecodingReplacesEachIllFormedSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2025.04.30\n", "2025.04.30\n"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82" "20", "\xEF\xBF\xBD" "20"},               // a cut-short sequence is one replacement
      {"\xF0\x9F\x8E", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // two bytes that start nothing
      {"VEL:\xFFtrack_invalid", "VEL:\xEF\xBF\xBDtrack_invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\r\n2025.04.30\n\n"), "2025.04.30");
  EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0\xE3\x80\x80" "20\xE2\x80\xA8"), "20");  // NBSP, U+3000, U+2028
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B" "20"), "\xE2\x80\x8B" "20");       // U+200B is no white space
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
}
