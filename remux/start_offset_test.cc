/*
 * Checks the parser and the range check separately, with exact values on both sides of their
 * limits.
 */
#include "start_offset.h"

#include <gtest/gtest.h>

namespace remux {
namespace {

TEST(StartOffset, ReadsLikeALenientDecimalInteger) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {nullptr, 0},
      {"", 0},
      {"0", 0},
      {"10000", 10000},
      {"  \t+42", 42},
      {"-1", -1},
      {"-0", 0},
      {"12abc", 12},
      {"abc", 0},
      {"ten", 0},
      {" - 5", 0},  // a sign must be followed by a digit
      {"+", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"99999999999999999999999", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-99999999999999999999999", INT64_MIN},
  };
  for (const Case& c : cases) {
    // A null text is streamed as a word, because passing a null char pointer to a stream is
    // undefined.
    EXPECT_EQ(parse_start_offset(c.text), c.want) << (c.text ? c.text : "(null)");
  }
}

TEST(StartOffset, AcceptsZeroToOneDayOnly) {
  EXPECT_TRUE(start_offset_in_range(0));
  EXPECT_TRUE(start_offset_in_range(86'400'000));
  EXPECT_FALSE(start_offset_in_range(86'400'001));
  EXPECT_FALSE(start_offset_in_range(-1));
  // Cast to unsigned this is 2^63, still far above the limit, so the most negative value is
  // refused like -1.
  EXPECT_FALSE(start_offset_in_range(INT64_MIN));
  EXPECT_FALSE(start_offset_in_range(INT64_MAX));
}

}  // namespace
}  // namespace remux
