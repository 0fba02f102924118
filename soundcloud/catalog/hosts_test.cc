#include "catalog/hosts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vel::soundcloud {
namespace {

struct HostCase {
  const char* url;
  bool link;
  bool media;
};

TEST(HostAllowLists, Table) {
  const HostCase cases[] = {
      {"https://soundcloud.com/artist/track", true, false},
      {"https://www.soundcloud.com/a", true, false},
      {"https://on.soundcloud.com/xyz", true, false},
      {"HTTPS://SOUNDCLOUD.COM/a", true, false},
      {"https://soundcloud.com:443/a", true, false},
      {"https://soundcloud.com:8443/a", false, false},
      {"http://soundcloud.com/a", false, false},
      {"https://user@soundcloud.com/a", false, false},
      {"https://:pw@soundcloud.com/a", false, false},
      {"https://soundcloud.com./a", false, false},
      {"https://m.soundcloud.com/a", false, false},
      {"https://evilsoundcloud.com/a", false, false},
      {"https://api-v2.soundcloud.com/tracks", false, true},
      {"https://playback.media-streaming.soundcloud.cloud/x.m3u8", false, true},
      {"https://sndcdn.com/x", false, true},
      {"https://cf-hls-media.sndcdn.com/playlist/x.m3u8", false, true},
      {"https://a.b.sndcdn.com/x", false, true},
      {"https://evilsndcdn.com/x", false, false},
      {"https://sndcdn.com.evil.test/x", false, false},
      {"https://cf.sndcdn.com:8443/x", false, false},
      {"http://cf.sndcdn.com/x", false, false},
      {"https://u:p@cf.sndcdn.com/x", false, false},
      {"https://x.playback.media-streaming.soundcloud.cloud/x", false, false},
      {"https://203.0.113.10/x", false, false},
      {"https://[2001:db8::10]/x", false, false},
      {"wss://cf.sndcdn.com/x", false, false},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(is_link_url(*url), c.link) << c.url;
    EXPECT_EQ(is_media_url(*url), c.media) << c.url;
  }
}

// Internationalised host names reach the allow-lists only in their ASCII form, and only when UTS #46
// accepts them: invisible characters, look-alike full stops, disallowed code points and bad Punycode
// refuse the link; mapped names compare as what they map to.
TEST(HostAllowLists, InternationalisedNames) {
  struct Case {
    const char* url;
    const char* base;
    // nullptr: not compared; with neither list taking it, the parser must refuse the URL.
    const char* host;
    bool link;
    bool media;
  };
  const std::string long_labels = std::string(60, 'a') + "." + std::string(60, 'b') + "." +
                                  std::string(60, 'c') + "." + std::string(60, 'd') + ".";
  const std::string long_media = "https://" + long_labels + "\u017Fndcdn.com/x";  // long s: "s"
  const Case cases[] = {
      // Zero-width joiner and non-joiner, bidi override and tag characters: refused, not dropped.
      {"https://sound\u200Dcloud.com/a", nullptr, nullptr, false, false},
      {"https://sound\u200Ccloud.com/a", nullptr, nullptr, false, false},
      {"https://a\u200D.sndcdn.com/x", nullptr, nullptr, false, false},
      {"https://sound\u202Ecloud.com/a", nullptr, nullptr, false, false},
      {"https://sound\U000E0041cloud.com/a", nullptr, nullptr, false, false},
      // One dot leader, small full stop, two dot leader: not full stops.
      {"https://soundcloud\u2024com/x", nullptr, nullptr, false, false},
      {"https://soundcloud\uFE52com/x", nullptr, nullptr, false, false},
      {"https://soundcloud\u2025com/x", nullptr, nullptr, false, false},
      // A noncharacter; a Punycode label with a non-ASCII letter in it.
      {"http://\uFDD0zyx.com", "http://other.com/", nullptr, false, false},
      {"https://xn--te\u0161la/x", nullptr, nullptr, false, false},
      // What UTS #46 maps: the ideographic full stop, full-width letters, upper case.
      {"https://soundcloud\u3002com/x", nullptr, "soundcloud.com", true, false},
      {"https://\uFF33oundCloud.com/x", nullptr, "soundcloud.com", true, false},
      {"https://a.SNDCDN\uFF0Ecom/x", nullptr, "a.sndcdn.com", false, true},
      // Non-transitional: sharp s and final sigma stay, joiners stay where the script needs them.
      {"https://fa\u00DF.ExAmPlE/", nullptr, "xn--fa-hia.example", false, false},
      {"https://\u03B2\u03CC\u03BB\u03BF\u03C2.sndcdn.com/x", nullptr, "xn--nxasmm1c.sndcdn.com",
       false, true},
      {"https://\u0392\u038C\u039B\u039F\u03A3.sndcdn.com/x", nullptr, "xn--nxasmq6b.sndcdn.com",
       false, true},
      {"https://\u0DC1\u0DCA\u200D\u0DBB\u0DD3.sndcdn.com/x", nullptr,
       "xn--10cl1a0b660p.sndcdn.com", false, true},
      {"https://\u0646\u0627\u0645\u0647\u200C\u0627\u06CC.sndcdn.com/x", nullptr,
       "xn--mgba3gch31f060k.sndcdn.com", false, true},
      // No length limit on the ASCII form (here 256 bytes).
      {long_media.c_str(), nullptr, nullptr, false, true},
      // All-ASCII names are only lower-cased, Punycode labels included.
      {"https://XN--ZCA.sndcdn.com/x", nullptr, "xn--zca.sndcdn.com", false, true},
  };
  for (const auto& c : cases) {
    std::optional<Url> base;
    if (c.base) base = parse_url(c.base);
    const auto url = parse_url(c.url, base ? &*base : nullptr);
    const bool refused = c.host == nullptr && !c.link && !c.media;
    if (refused) {
      EXPECT_FALSE(url) << c.url << " -> " << (url ? url->href() : "");
      continue;
    }
    ASSERT_TRUE(url) << c.url;
    if (c.host) {
      EXPECT_EQ(*url->host, c.host) << c.url;
    }
    EXPECT_EQ(is_link_url(*url), c.link) << c.url;
    EXPECT_EQ(is_media_url(*url), c.media) << c.url;
  }
  const auto long_url = parse_url(long_media);
  ASSERT_TRUE(long_url);
  EXPECT_EQ(*long_url->host, long_labels + "sndcdn.com");
  EXPECT_GT(long_url->host->size(), 253u);
}

TEST(PublicHttpsUrl, Table) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://lrclib.net/api/search", true},
      {"https://lrclib.net:8443/api", true},
      {"https://203.0.113.10/x", true},
      {"https://[2001:db8::10]/x", true},
      {"http://lrclib.net/x", false},
      {"https://u@lrclib.net/x", false},
      {"https://:p@lrclib.net/x", false},
      {"https://localhost/x", false},
      {"https://LOCALHOST/x", false},
      {"https://printer.local/x", false},
      {"https://127.0.0.1/x", false},
      {"https://0x7f.1/x", false},
      {"https://2130706433/x", false},
      {"https://192.168.1.5/x", false},
      {"https://10.0.0.1/x", false},
      {"https://169.254.169.254/x", false},
      {"https://[::1]/x", false},
      {"https://[::ffff:192.168.1.5]/x", false},
      {"https://[fe80::1]/x", false},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(is_public_https_url(*url), c.ok) << c.url;
  }
}

TEST(HostAllowLists, SaveFailedReason) {
  EXPECT_EQ(save_failed_reason(std::make_error_code(std::errc::permission_denied)), "credentials_save_failed");
}

}  // namespace
}  // namespace vel::soundcloud
