/*
 * Checks parsing and serializing of URLs by picked examples. Most cases go in as text, sometimes
 * against a base, and are judged by the href that comes out, so one comparison covers both the
 * parser and the serializer. One test reads the separate fields, and the last starts from
 * name/value pairs and builds a query. The tests share no state and may run in any order.
 */
#include "catalog/url.h"

#include <gtest/gtest.h>

namespace vel::soundcloud {
namespace {

// Rows hold C strings, so a raw zero byte would end the input early; the case with a zero byte in
// the host writes it as "%00".
struct HrefCase {
  const char* input;
  const char* base;  // nullptr: none
  const char* href;  // nullptr: parse failure
};

TEST(UrlParse, HrefTable) {
  const HrefCase cases[] = {
      // Normalisation of special URLs.
      {"HTTPS://SoundCloud.COM/a", nullptr, "https://soundcloud.com/a"},
      {"https://soundcloud.com:443/x", nullptr, "https://soundcloud.com/x"},
      {"https://soundcloud.com:8443/x", nullptr, "https://soundcloud.com:8443/x"},
      {"https://soundcloud.com", nullptr, "https://soundcloud.com/"},
      {"  https://a.sndcdn.com/p q\t\n  ", nullptr, "https://a.sndcdn.com/p%20q"},
      {"https:\\\\a.sndcdn.com\\x\\y", nullptr, "https://a.sndcdn.com/x/y"},
      {"https:a.sndcdn.com/x", nullptr, "https://a.sndcdn.com/x"},
      {"https://a.sndcdn.com/a/./b/../c/%2e%2E/d", nullptr, "https://a.sndcdn.com/a/d"},
      {"https://a.sndcdn.com/../..", nullptr, "https://a.sndcdn.com/"},
      {"https://u:p@h.sndcdn.com/", nullptr, "https://u:p@h.sndcdn.com/"},
      {"https://:p@h.sndcdn.com/", nullptr, "https://:p@h.sndcdn.com/"},
      {"https://a@b@h.test/", nullptr, "https://a%40b@h.test/"},
      {"https://h.test/?q=a b'c#f g", nullptr, "https://h.test/?q=a%20b%27c#f%20g"},
      {"https://h.test/\xC3\xA9?\xC3\xA9", nullptr, "https://h.test/%C3%A9?%C3%A9"},
      {"https://h.test/{x}^`", nullptr, "https://h.test/%7Bx%7D%5E%60"},
      // Hosts: IP forms, percent-decoding, Punycode, forbidden code points.
      {"https://0x7f.1/", nullptr, "https://127.0.0.1/"},
      {"https://2130706433/", nullptr, "https://127.0.0.1/"},
      {"https://010.0.0.1/", nullptr, "https://8.0.0.1/"},
      {"https://1.2.3.256/", nullptr, nullptr},
      {"https://1.2.3.4.5/", nullptr, nullptr},
      {"https://[::1]:443/", nullptr, "https://[::1]/"},
      {"https://[2001:db8:0:0:1:0:0:1]/", nullptr, "https://[2001:db8::1:0:0:1]/"},
      {"https://[::ffff:1.2.3.4]/", nullptr, "https://[::ffff:102:304]/"},
      {"https://[1:2:3]/", nullptr, nullptr},
      {"https://%73ndcdn.com/", nullptr, "https://sndcdn.com/"},
      {"https://b\xC3\xBC" "cher.example/", nullptr, "https://xn--bcher-kva.example/"},
      {"https://B\xC3\x9C" "CHER.example/", nullptr, "https://xn--bcher-kva.example/"},
      {"https://h<st/", nullptr, nullptr},
      {"https://h%00st/", nullptr, nullptr},
      {"https:///", nullptr, nullptr},
      {"https://h.test:65536/", nullptr, nullptr},
      {"https://h.test:12a/", nullptr, nullptr},
      {"https://h.test:/x", nullptr, "https://h.test/x"},
      // Relative references.
      {"seg1.ts", "https://cf.sndcdn.com/a/b/list.m3u8?x=1", "https://cf.sndcdn.com/a/b/seg1.ts"},
      {"../seg.ts?t=2", "https://cf.sndcdn.com/a/b/list.m3u8", "https://cf.sndcdn.com/a/seg.ts?t=2"},
      {"/root.ts", "https://cf.sndcdn.com/a/b/list.m3u8", "https://cf.sndcdn.com/root.ts"},
      {"//other.sndcdn.com/x", "https://cf.sndcdn.com/a", "https://other.sndcdn.com/x"},
      {"?q", "https://cf.sndcdn.com/a/b", "https://cf.sndcdn.com/a/b?q"},
      {"#frag", "https://cf.sndcdn.com/a?q", "https://cf.sndcdn.com/a?q#frag"},
      {"", "https://cf.sndcdn.com/a?q#f", "https://cf.sndcdn.com/a?q"},
      {"https://x.sndcdn.com/y", "https://cf.sndcdn.com/a", "https://x.sndcdn.com/y"},
      {"http:rel", "https://cf.sndcdn.com/a/b", "http://rel/"},
      {"seg.ts", nullptr, nullptr},
      // Non-special schemes.
      {"velsoundcloud:search", nullptr, "velsoundcloud:search"},
      {"velsoundcloud:play?query=&resource=1", nullptr, "velsoundcloud:play?query=&resource=1"},
      {"foo://h/p", nullptr, "foo://h/p"},
      {"foo:/a/../b", nullptr, "foo:/b"},
      {"mailto:a b", nullptr, "mailto:a b"},
      {"1abc:x", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    std::optional<Url> base;
    // The base of a row must parse by itself; otherwise the input would be tried without one.
    if (c.base) base = parse_url(c.base);
    auto url = parse_url(c.input, base ? &*base : nullptr);
    if (!c.href) {
      EXPECT_FALSE(url.has_value()) << c.input << " -> " << (url ? url->href() : "");
    } else {
      // Ends the whole test at a refused row, since the next line reads through the optional.
      ASSERT_TRUE(url.has_value()) << c.input;
      EXPECT_EQ(url->href(), c.href) << c.input;
    }
  }
}

// A space right before the query or the fragment of an opaque path is written "%20"; any other
// space of it stays as it is.
TEST(UrlParse, OpaquePathSpaceBeforeQueryOrFragment) {
  // Only the last space before "?" or "#" is encoded, so two spaces become " %20". In "mailto:a "
  // the space ends the input and is stripped before the path is read.
  const std::pair<const char*, const char*> cases[] = {
      {"non-special:opaque  ?hi", "non-special:opaque %20?hi"},
      {"mailto:a #f", "mailto:a%20#f"},
      {"mailto:a b?c d", "mailto:a b?c%20d"},
      {"mailto:a ", "mailto:a"},
  };
  for (const auto& [input, href] : cases) {
    const auto url = parse_url(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->href(), href) << input;
    // The href must survive a second parse unchanged: "%20" stays and does not become "%2520".
    EXPECT_EQ(parse_url(url->href())->href(), href) << input;
  }
}

TEST(UrlParse, Components) {
  // 444 is not the https default, so it stays in the port field and in the href.
  auto url = parse_url("https://user:pw@Cf-Media.SNDCDN.com:444/a/b?c=d#e");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "user");
  EXPECT_EQ(url->password, "pw");
  EXPECT_EQ(*url->host, "cf-media.sndcdn.com");
  // Compares the optional itself, so an absent port fails the check instead of being dereferenced.
  EXPECT_EQ(url->port_or_default(), 444);
  EXPECT_EQ(url->path_string(), "/a/b");
  EXPECT_EQ(*url->query, "c=d");
  EXPECT_EQ(*url->fragment, "e");
  EXPECT_EQ(url->href_without_fragment(), "https://user:pw@cf-media.sndcdn.com:444/a/b?c=d");
  EXPECT_TRUE(url->host_is_domain());
  EXPECT_FALSE(parse_url("https://1.2.3.4/")->host_is_domain());
  EXPECT_FALSE(parse_url("https://[::1]/")->host_is_domain());
  // The byte FF occurs nowhere in valid UTF-8, and it fails the parse rather than being replaced.
  EXPECT_FALSE(parse_url("https://h.test/\xFF").has_value());  // not UTF-8
}

TEST(FormEncoding, Serializer) {
  // A space becomes "+" and a real plus "%2B", which keeps the two apart.
  EXPECT_EQ(form_urlencode("a b*-._~!'()+&=/\xC3\xA9"), "a+b*-._%7E%21%27%28%29%2B%26%3D%2F%C3%A9");
  EXPECT_EQ(form_urlencode(""), "");
  auto url = parse_url("velsoundcloud:search");
  ASSERT_TRUE(url);
  // Pairs keep their order, and an empty value keeps its "=". The "+" from "lo fi" must reach the
  // href without being encoded again.
  set_query_pairs(*url, {{"query", "lo fi"}, {"resource", ""}, {"offset", "20"}, {"limit", "20"}});
  EXPECT_EQ(url->href(), "velsoundcloud:search?query=lo+fi&resource=&offset=20&limit=20");
}

}  // namespace
}  // namespace vel::soundcloud
