/*
 * Tries the readers at the edges of their ranges, where a wrapping or saturating parser would
 * return a wrong number instead of failing.
 */
#include "numbers.h"

#include <gtest/gtest.h>

namespace vel::shim {
namespace {

TEST(ReadI32, AcceptsEveryInt32AndRefusesWhatDoesNotFit) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  };
  // Each int32 limit is paired with its neighbour just outside. 4294967296 would become 0 if it
  // were cut to 32 bits, and a lone "-" must fail for lack of digits.
  const Case cases[] = {
      {"0", true, 0},           {"  42", true, 42},        {"\t-7", true, -7},
      {"+9", true, 9},          {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0}, {"-2147483649", false, 0}, {"4294967296", false, 0},
      {"99999999999999999999999", false, 0},
      {"", false, 0},           {"-", false, 0},           {"x1", false, 0},
  };
  for (const Case& c : cases) {
    const char* p = c.text;
    int32_t v = 0;
    EXPECT_EQ(read_i32(&p, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(ReadU64, ReadsFullRangeRefusesSignAndOverflow) {
  const char* p = "18446744073709551615 rest";
  uint64_t v = 0;
  ASSERT_TRUE(read_u64(&p, &v));
  EXPECT_EQ(v, UINT64_MAX);
  // The cursor stops right after the last digit and leaves the blank for the next reader to skip.
  EXPECT_STREQ(p, " rest");
  // One more than the largest 64-bit value, so only the check on the final digit can refuse it.
  p = "18446744073709551616";
  EXPECT_FALSE(read_u64(&p, &v));
  p = "-1";
  EXPECT_FALSE(read_u64(&p, &v));
}

TEST(ReadWord, StopsAtBlankAndRefusesLongWords) {
  char word[20];
  const char* p = "  state 1";
  ASSERT_TRUE(read_word(&p, word, sizeof word));
  EXPECT_STREQ(word, "state");
  p = "abcdefghijklmnopqrst";  // 20 characters do not fit 19
  EXPECT_FALSE(read_word(&p, word, sizeof word));
  // Blanks alone hold no word, which is a failure and not an empty result.
  p = "   ";
  EXPECT_FALSE(read_word(&p, word, sizeof word));
}

}  // namespace
}  // namespace vel::shim
