/*
 * Parses whole URLs and compares the parts, from one link that fills nearly every field to inputs
 * that must be refused.
 */
#include "resolve/url.h"

#include <gtest/gtest.h>

namespace mvw {
namespace {

TEST(ParseUrl, Parts) {
  auto u = parseUrl("HTTPS://user:pw@Example.COM:8443/a%20b/c.MP4?x=1&y=a+b%21#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->hasUser);
  EXPECT_EQ(u->hostname(), "Example.COM");
  EXPECT_EQ(u->port(), "8443");
  EXPECT_EQ(u->path, "/a b/c.MP4");
  EXPECT_EQ(u->rawQuery, "x=1&y=a+b%21");
  // "+" becomes a space and %21 is 2 * 16 + 1 = 33, "!"; `rawQuery` above keeps both undecoded.
  EXPECT_EQ(u->queryFirst("y"), "a b!");
  EXPECT_EQ(u->queryFirst("z"), "");
  EXPECT_EQ(u->fragment, "frag");

  u = parseUrl("https://[::1]:443/x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->hostname(), "::1");
  EXPECT_FALSE(u->hasUser);

  u = parseUrl("https://@host/");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->hasUser);
  EXPECT_EQ(u->user, "");

  // Pairs with ";" or a bad escape are skipped; the first good value counts.
  u = parseUrl("https://h/?v=a;b&v=%zz&v=good&v=later");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->queryFirst("v"), "good");

  // Each input fails a different check: control byte, port digits, closing bracket, hex digits,
  // empty scheme, and a space in the user information.
  for (const char* bad : {"https://h/\x01", "https://h:port/", "https://[::1/", "https://h/%zz", ":x",
                          "https://a b@h/"}) {
    EXPECT_FALSE(parseUrl(bad)) << bad;
  }
  u = parseUrl("https:opaque");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->opaque, "opaque");
  EXPECT_EQ(u->hostname(), "");
}

}  // namespace
}  // namespace mvw
