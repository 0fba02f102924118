/*
 * Checks which headers cleanHeaders keeps, how it respells them, its default user agent and its
 * limits on values.
 */
#include "resolve/clean_headers.h"

#include <gtest/gtest.h>

namespace mvw {
namespace {

TEST(CleanHeaders, KeepsOnlyTheFiveNamedHeaders) {
  // The lowercase name comes back respelled, Cookie is dropped, and the line break gets the given
  // user agent refused, so the default remains.
  HeaderMap got = cleanHeaders({{"referer", "https://www.example.com/"},
                                {"Cookie", "secret=1"},
                                {"User-Agent", "evil\nInjected: 1"}});
  HeaderMap want = {{"User-Agent", kUserAgent}, {"Referer", "https://www.example.com/"}};
  EXPECT_EQ(got, want);
}

TEST(CleanHeaders, DefaultsAndLimits) {
  EXPECT_EQ(cleanHeaders({}), (HeaderMap{{"User-Agent", kUserAgent}}));
  HeaderMap got = cleanHeaders({{"ORIGIN", "https://o.example"},
                                {"accept", "*/*"},
                                {"Accept-Language", std::string(2047, 'a')},
                                {"user-agent", "Agent/1"},
                                {"X-Other", "1"}});
  // X-Other is the one dropped. The size is checked before the lookups below, since operator[]
  // would insert a missing name.
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(got["User-Agent"], "Agent/1");
  EXPECT_EQ(got["Origin"], "https://o.example");
  EXPECT_EQ(got["Accept"], "*/*");
  EXPECT_EQ(got["Accept-Language"].size(), 2047u);
  // One byte more than the longest accepted value, 2047.
  EXPECT_EQ(cleanHeaders({{"Accept-Language", std::string(2048, 'a')}}).count("Accept-Language"), 0u);
  EXPECT_EQ(cleanHeaders({{"Referer", "a\rb"}}).count("Referer"), 0u);
}

}  // namespace
}  // namespace mvw
