/*
 * Pins down how parseUrl splits an address and which addresses validRemote accepts, using fixed
 * strings and no network. The two belong together: details the parser keeps, such as an empty user
 * part or an opaque rest, appear again in the table as addresses to refuse.
 */
#include "url.h"

#include "remote.h"

#include <gtest/gtest.h>

namespace mvw {
namespace {

TEST(ParseUrl, Parts) {
  auto u = parseUrl("HTTPS://user:pw@Example.COM:8443/a%20b/c.MP4?x=1&y=a+b%21#frag");
  ASSERT_TRUE(u);
  // The scheme is lower-cased, while the host keeps its case.
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->hasUser);
  EXPECT_EQ(u->hostname(), "Example.COM");
  EXPECT_EQ(u->port(), "8443");
  // The path is stored decoded, but the query stays as written and is decoded on lookup: "a+b%21"
  // gives "a b!".
  EXPECT_EQ(u->path, "/a b/c.MP4");
  EXPECT_EQ(u->rawQuery, "x=1&y=a+b%21");
  EXPECT_EQ(u->queryFirst("y"), "a b!");
  EXPECT_EQ(u->queryFirst("z"), "");
  EXPECT_EQ(u->fragment, "frag");

  // The brackets are needed to tell the address's colons from the port's; hostname() drops them.
  u = parseUrl("https://[::1]:443/x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->hostname(), "::1");
  EXPECT_FALSE(u->hasUser);

  u = parseUrl("https://@host/");
  ASSERT_TRUE(u);
  // A bare "@" counts as a user part even though the name is empty.
  EXPECT_TRUE(u->hasUser);
  EXPECT_EQ(u->user, "");

  // Pairs with ";" or a bad escape are skipped; the first good value counts.
  u = parseUrl("https://h/?v=a;b&v=%zz&v=good&v=later");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->queryFirst("v"), "good");

  // A bad escape in the path fails the whole parse, unlike one in the query, which costs only its
  // pair.
  for (const char* bad : {"https://h/\x01", "https://h:port/", "https://[::1/", "https://h/%zz", ":x",
                          "https://a b@h/"}) {
    EXPECT_FALSE(parseUrl(bad)) << bad;
  }
  // Without a slash after the scheme the rest is opaque and there is no host.
  u = parseUrl("https:opaque");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->opaque, "opaque");
  EXPECT_EQ(u->hostname(), "");
}

TEST(ValidRemote, Table) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://cdn.example.com/v.mp4", true},
      {"HTTPS://cdn.example.com/v.mp4", true},
      {"https://cdn.example.com:8443/v.mp4", true},
      {"https://203.0.113.10/v.mp4", true},
      {"https://[2001:db8::10]/v.mp4", true},
      {"http://cdn.example.com/v.mp4", false},
      {"ftp://cdn.example.com/v.mp4", false},
      {"https://user@cdn.example.com/v.mp4", false},
      {"https://@cdn.example.com/v.mp4", false},
      {"https:///v.mp4", false},
      {"https:cdn.example.com", false},
      {"https://localhost/v.mp4", false},
      {"https://LOCALHOST:443/v.mp4", false},
      {"https://box.local/v.mp4", false},
      {"https://.local/v.mp4", false},
      {"https://local/v.mp4", true},
      {"https://127.0.0.1/v.mp4", false},
      {"https://[::1]/v.mp4", false},
      {"https://10.1.2.3/v.mp4", false},
      {"https://172.16.0.1/v.mp4", false},
      {"https://172.32.0.1/v.mp4", true},
      {"https://192.168.1.5/v.mp4", false},
      {"https://169.254.1.1/v.mp4", false},
      {"https://0.0.0.0/v.mp4", false},
      {"https://[::]/v.mp4", false},
      {"https://[fd00::1]/v.mp4", false},
      {"https://[fe80::1]/v.mp4", false},
      {"https://[::ffff:10.0.0.1]/v.mp4", false},
      {"not a url", false},
      {"/mnt/SDCARD/v.mp4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validRemote(c.url), c.ok) << c.url;
}

}  // namespace
}  // namespace mvw
