/*
 * Checks the choice cache and the expiry calculation. Each test fixes one instant and passes it,
 * or an offset from it, as now, so expiry is tested without waiting for the clock.
 */
#include "resolve/choice.h"

#include <gtest/gtest.h>

namespace mvw {
namespace {

using std::chrono::seconds;

TEST(ChoiceCache, ServesUntilExpiryAndEmptiesWholeWhenFull) {
  const auto now = WallClock::now();
  ChoiceCache cache;
  choice c;
  c.Expires = now + seconds(10);
  c.Title = "first";
  storeChoice(cache, choiceCacheKey("youtube:dQw4w9WgXcQ", 1080), c);
  EXPECT_EQ(choiceCacheKey("youtube:dQw4w9WgXcQ", -480), "youtube:dQw4w9WgXcQ/-480");
  ASSERT_NE(cachedChoice(cache, "youtube:dQw4w9WgXcQ/1080", now), nullptr);
  EXPECT_EQ(cachedChoice(cache, "youtube:dQw4w9WgXcQ/480", now), nullptr);
  EXPECT_NE(cachedChoice(cache, "youtube:dQw4w9WgXcQ/1080", now + seconds(9)), nullptr);
  // From the instant of expiry on, the entry is ignored (but kept).
  EXPECT_EQ(cachedChoice(cache, "youtube:dQw4w9WgXcQ/1080", now + seconds(10)), nullptr);
  EXPECT_EQ(cache.size(), 1u);

  // k1 to k11 join the first entry and reach the limit of 12 without a clearing, because
  // storeChoice looks at the size before it inserts.
  for (int i = 1; i < 12; ++i) storeChoice(cache, "k" + std::to_string(i), c);
  EXPECT_EQ(cache.size(), 12u);
  // Storing again under one of the 12 keys empties the cache as well.
  storeChoice(cache, "k3", c);
  EXPECT_EQ(cache.size(), 1u);
  // n1 to n11 join the remaining k3 to make 12 again, so the next new key finds the cache full and
  // ends up alone in it.
  for (int i = 1; i < 12; ++i) storeChoice(cache, "n" + std::to_string(i), c);
  storeChoice(cache, "thirteenth", c);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.count("thirteenth"), 1u);
}

TEST(Expiry, Table) {
  // With now at 1700000000 the fallback is 1700000240, so an expire value decides the result only
  // below 1700000330, where taking off 90 gives an earlier time.
  const auto now = WallClock::time_point(seconds(1'700'000'000));
  const auto fallback = now + seconds(240);
  struct Case {
    std::string url;
    WallClock::time_point want;
  } cases[] = {
      {"https://cdn.example/v.mp4", fallback},
      {"https://cdn.example/v.mp4?expire=1700000100", now + seconds(10)},
      {"https://cdn.example/v.mp4?expire=1700000050", now - seconds(40)},
      {"https://cdn.example/v.mp4?expire=1800000000", fallback},
      {"https://cdn.example/v.mp4?expire=%2B1700000100", now + seconds(10)},
      {"https://cdn.example/v.mp4?expire=1700000100&expire=1", now + seconds(10)},
      {"https://cdn.example/v.mp4?expire=-5", WallClock::time_point(seconds(-95))},
      {"https://cdn.example/v.mp4?expire=abc", fallback},
      {"https://cdn.example/v.mp4?expire=17e8", fallback},
      {"https://cdn.example/v.mp4?expire=", fallback},
      {"https://cdn.example/v.mp4?expire=99999999999999999999", fallback},
      {"https://cdn.example/v.mp4?expire=9223372036854775807", fallback},
      {"https://cdn.example/v.mp4?expire=+-5", fallback},
      {"https://cdn.example/%zz?expire=1700000100", fallback},
  };
  // An expire of 1700000050 gives 40 s before now: a result in the past is returned as it is, not
  // raised to now. The encoded plus sign %2B is decoded before parsing, and of two expire
  // parameters the first counts.
  for (const auto& c : cases) EXPECT_EQ(expiry(c.url, now), c.want) << c.url;
  // A very old expiry stays representable.
  EXPECT_LT(expiry("https://a/?expire=-9223372036854775808", now), now);
}

}  // namespace
}  // namespace mvw
